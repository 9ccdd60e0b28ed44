// The direct question test: one question sent straight to the question provider with the configured
// model and effort, its answer streamed in, and the measures of how it arrived on the network side
// and how it was painted. Read-only towards everything else: no files, no project, no tools, and
// nothing of its answer enters the chat. The chat view mounts it and owns the open flag.

import { useEffect, useRef, useState } from "react";
import { isDesktop } from "../bridge";
import type { ApiStatus } from "../connection/api";
import { kZaiBrand } from "../connection/profiles";
import { errorMessage } from "../errors/errorMessage";
import { Modal } from "../frame/dialogs";
import { useModalEscape } from "../modalLayers";
import { probeQuestionStream, type StreamRunOptions } from "./runStreamCommand";
import type { AnswerTiming, StreamMetrics } from "./streamTypes";

export const kProbeTitle = "ทดสอบคำตอบคำถาม";
const kQuestionLimit = 16_384;
const kIdle = "ยังไม่ได้ทดสอบ";
const kWaiting = "กำลังรอ provider";
const kReceiving = "กำลังรับคำตอบโดยตรง";
const kDraining = "รับครบแล้ว · กำลังทยอยแสดงจาก buffer";
const kDone = "รับคำตอบครบแล้ว";
const kStoppedDraining = "หยุดการทยอยแสดงแล้ว";
const kCancelled = "ยกเลิกแล้ว · ข้อความบางส่วน";
const kPartial = "ข้อความบางส่วน · ยังไม่สำเร็จ";
export const kQuestionTooLong = "คำถามเกิน 16384 UTF-8 bytes — ยังเก็บไว้ครบ";

type ProbeProtocol = "auto" | "http1";

interface ProbeNetwork {
  requestProtocol?: string;
  httpVersion?: string;
  firstTextMs?: number | null;
  maxTextGapMs?: number;
  totalMs?: number;
  maxHttpGapMs?: number;
  maxCallbackMs?: number;
  chunks?: number;
}

interface ProbeAnswer {
  answer?: string;
  usage?: { prompt_tokens?: number; completion_tokens?: number } | null;
}

export interface QuestionProbeDialogProps {
  open: boolean;
  status: ApiStatus | null;
  close: () => void;
  compare: (question: string) => void;
  /** The bridge and clock of the stream; the page's own when absent (tests pass theirs). */
  streamOptions?: StreamRunOptions;
}

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

/** A time rounded to whole milliseconds with " ms", or "—" when absent. */
export function probeTime(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? `${Math.round(value)} ms` : "—";
}

const shown = (value: unknown) => (typeof value === "string" || typeof value === "number" ? String(value) : "—");

function metricRows(timing: AnswerTiming | null, receipt: ProbeAnswer | null): [string, string][] {
  const network = (timing?.network ?? {}) as ProbeNetwork;
  const render: Partial<StreamMetrics> = timing?.render ?? {};
  const mode = render.pacingEnabled ? "ทยอยจาก buffer" : timing ? "ทันทีที่รับ" : "—";
  const usage = receipt?.usage ?? null;
  return [
    ["โหมดที่ทดสอบ", shown(network.requestProtocol)],
    ["โปรโตคอลที่ใช้จริง", shown(network.httpVersion)],
    ["ข้อความแรกที่รับ", probeTime(network.firstTextMs)],
    ["ช่องว่างข้อความสูงสุด", probeTime(network.maxTextGapMs)],
    ["ขั้นตอบทั้งหมด", probeTime(network.totalMs)],
    ["รอวาดหน้าจอสูงสุด", probeTime(render.maxBufferWaitMs)],
    ["โหมดการแสดง", mode],
    ["พักใน buffer สูงสุด", probeTime(render.maxPresentationWaitMs)],
    ["ช่องว่างขณะแสดงสูงสุด", probeTime(render.maxDisplayGapMs)],
    ["แสดงจบหลังรับครบ", probeTime(render.tailDrainMs)],
    ["ช่องว่าง HTTP สูงสุด", probeTime(network.maxHttpGapMs)],
    ["ส่งเข้า Channel สูงสุด", probeTime(network.maxCallbackMs)],
    ["Text chunks", shown(network.chunks)],
    ["Input / Output tokens", `${shown(usage?.prompt_tokens)} / ${shown(usage?.completion_tokens)}`],
  ];
}

export function QuestionProbeDialog(props: QuestionProbeDialogProps) {
  const [question, setQuestion] = useState("");
  const [protocol, setProtocol] = useState<ProbeProtocol>("auto");
  const [paced, setPaced] = useState(true);
  const [answer, setAnswer] = useState("");
  const [running, setRunning] = useState(false);
  const [phase, setPhase] = useState(kIdle);
  const [error, setError] = useState("");
  const [timing, setTiming] = useState<AnswerTiming | null>(null);
  const [receipt, setReceipt] = useState<ProbeAnswer | null>(null);
  const controller = useRef<AbortController | null>(null);

  // Removing the dialog from the page stops a probe that is still running.
  useEffect(() => () => controller.current?.abort(), []);

  const requestClose = () => {
    if (!running) props.close();
  };
  useModalEscape(requestClose, props.open);

  const status = props.status;
  const ready = isDesktop && status?.settings.profile === "zai" && status?.providerKey === true;
  const blank = question.trim() === "";

  const run = async () => {
    if (!ready || running || blank) return;
    if (utf8Bytes(question) > kQuestionLimit) {
      setError(kQuestionTooLong);
      return;
    }
    const probe = new AbortController();
    controller.current = probe;
    setRunning(true);
    setAnswer("");
    setError("");
    setTiming(null);
    setReceipt(null);
    setPhase(kWaiting);
    let draining = false;
    try {
      const body = (await probeQuestionStream(
        question,
        probe.signal,
        {
          onDelta: (text) => {
            setAnswer((before) => before + text);
            if (!draining) setPhase(kReceiving);
          },
          onReceipt: (received) => setReceipt(received as ProbeAnswer),
          onDraining: () => {
            draining = true;
            setPhase(kDraining);
          },
          onTiming: (next) => setTiming(next),
        },
        protocol,
        paced,
        props.streamOptions,
      )) as ProbeAnswer;
      setAnswer(typeof body?.answer === "string" ? body.answer : "");
      setReceipt(body);
      setPhase(kDone);
    } catch (failure) {
      setError(errorMessage(failure, status?.model ?? ""));
      setPhase(probe.signal.aborted ? (draining ? kStoppedDraining : kCancelled) : kPartial);
    } finally {
      if (controller.current === probe) controller.current = null;
      setRunning(false);
    }
  };

  if (!props.open) return null;
  return (
    <Modal label={kProbeTitle} className="question-probe connection-dialog">
      <header className="dialog-heading">
        <h2>{kProbeTitle}</h2>
        <button type="button" aria-label="ปิดการทดสอบคำถาม" disabled={running} onClick={requestClose}>
          ×
        </button>
      </header>
      <p className="connection-note">
        {`เส้นทางตรง: ${kZaiBrand} → native host → หน้าจอ ใช้โมเดลและ effort ที่ตั้งไว้ กดหนึ่งครั้งเรียก provider หนึ่งครั้ง`}
      </p>
      <p className="connection-note">
        ช่องนี้แสดงคำตอบอย่างเดียว ไม่มีไฟล์ บริบทโปรเจกต์ เครื่องมือ หรือสิทธิ์ทำงาน และไม่ส่งผลกลับเข้า flow ของ Kovra
      </p>
      <label>
        คำถามสำหรับเปรียบเทียบ
        <textarea
          rows={3}
          aria-label="คำถามทดสอบเส้นทาง"
          value={question}
          disabled={running}
          onChange={(event) => setQuestion(event.target.value)}
        />
      </label>
      <label>
        โหมด HTTP
        <select
          aria-label="โหมด HTTP"
          value={protocol}
          disabled={running}
          onChange={(event) => setProtocol(event.target.value === "http1" ? "http1" : "auto")}
        >
          <option value="auto">อัตโนมัติ (ค่าเดิมของ Desktop)</option>
          <option value="http1">บังคับ HTTP/1.1</option>
        </select>
      </label>
      <label>
        <input type="checkbox" checked={paced} disabled={running} onChange={(event) => setPaced(event.target.checked)} />
        ทยอยแสดงจาก buffer
      </label>
      <div className="probe-actions">
        <button type="button" disabled={!ready || running || blank} onClick={() => void run()}>
          เรียก AI ตรง
        </button>
        {running && (
          <button type="button" onClick={() => controller.current?.abort()}>
            ยกเลิกการทดสอบ
          </button>
        )}
        <button type="button" disabled={running || blank} onClick={() => props.compare(question)}>
          ใช้คำถามนี้ในแชท Kovra
        </button>
      </div>
      <p className="connection-note">
        {`${status?.model || "—"} · ${status?.settings.effort || "—"} · ช่องทดสอบตรงนี้รองรับ ${kZaiBrand}`}
      </p>
      <p role="status">{phase}</p>
      {error && (
        <p role="alert" className="chat-error">
          {error}
        </p>
      )}
      <pre className="probe-answer" aria-label="คำตอบจาก AI โดยตรง">
        {answer || "รอคำตอบ…"}
      </pre>
      <dl className="probe-metrics">
        {metricRows(timing, receipt).map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <p className="connection-note">
        นำคำถามเดิมไปส่งในแชท Kovra แล้วเทียบ TIMING ขั้นตอบ โดยแยกเวลาจำแนกเจตนาออก เส้นทางเครือข่ายและ system prompt
        ต่างกัน จึงต้องดูหลายตัวอย่างก่อนสรุปสาเหตุ
      </p>
    </Modal>
  );
}
