// The right-hand column: what the AI work of the current chat costs and how it behaved, read from the
// chat snapshot and the connection status that the chat view reports. It asks the native side for
// nothing; every figure not reported reads "—".

import type { ChatSnapshot, RepairObservation } from "../chat/chatTypes";
import type { ApiStatus } from "../connection/api";
import { effortLabel } from "../connection/profiles";
import { Icon } from "./Icon";
import {
  durationText,
  kNotReported,
  modelDisplay,
  msField,
  networkTiming,
  numberText,
  totalTokens,
  usageSubject,
} from "./usageDisplay";

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="usage-row">
      <span>{label}</span>
      <span className="usage-value">{value}</span>
    </div>
  );
}

function RepairScope({ observation }: { observation: RepairObservation }) {
  const rows: [string, number | null][] = [
    ["ไฟล์ที่อ่าน", observation.files],
    ["ส่วนโค้ดที่อ่าน", observation.sections],
    ["ไฟล์ในแผนซ่อม", observation.changedFiles],
    ["จุดแก้ในแผน", observation.changes],
    ["ส่วนโค้ดเกินค่าเดิม 8", observation.sectionsOver],
    ["จุดแก้เกินค่าเดิม 8", observation.changesOver],
    ["Input เกินค่าอ้างอิง", observation.actualInputOver],
    ["Input คาดการณ์เกินค่าอ้างอิง", observation.estimatedInputOver],
  ];
  return (
    <section className="usage-section" aria-label="รายงานขอบเขตซ่อม">
      <h3>ขอบเขตซ่อม · รายงานเท่านั้น</h3>
      {rows.map(([label, value]) => (
        <Row key={label} label={label} value={numberText(value)} />
      ))}
      <p className="usage-note">
        เกินค่าเดิมยังไม่แปลว่าซ่อมเกินจำเป็น · จำนวนจุดในแผนไม่ใช่จำนวนไฟล์ที่บันทึกสำเร็จ · token คาดการณ์แยกจากยอด Provider
      </p>
      {observation.localReport && <p className="usage-note">เก็บรายงานในเครื่อง: {observation.localReport}</p>}
    </section>
  );
}

export function UsagePanel(props: {
  report: ChatSnapshot | null;
  status: ApiStatus | null;
  onHide: () => void;
  onOpenHistory: () => void;
}) {
  const { report, status } = props;
  const { model, provider, effort } = usageSubject(report, status);
  const usage = report?.usage;
  const components = usage?.components;
  const network = networkTiming(report);
  const render = report?.answerTiming?.render as Record<string, unknown> | undefined;
  return (
    <aside className="usage-panel">
      <header className="usage-head">
        <Icon name="chart" />
        <span>Token Usage</span>
        <button type="button" className="icon-button" aria-label="ย่อรายงาน token" onClick={props.onHide}>
          <Icon name="close" size={14} />
        </button>
      </header>
      <section className="usage-model" aria-label="โมเดลที่เลือก">
        {status ? (
          <>
            <p>Model : {modelDisplay(model)}</p>
            <p>Effort : {effortLabel(provider, effort)}</p>
          </>
        ) : (
          <p>ยังไม่ได้เชื่อมต่อ API</p>
        )}
      </section>
      <section className="usage-section">
        <h3>CURRENT TURN {report?.currentTurn == null ? kNotReported : `#${report.currentTurn}`}</h3>
        <div className="usage-total">
          <span className="usage-big">{numberText(totalTokens(usage?.inputTokens, usage?.outputTokens))}</span>
          <button type="button" className="icon-button" aria-label="ดู token รายเทิร์น" onClick={props.onOpenHistory}>
            <Icon name="chart" size={14} />
          </button>
        </div>
        <p className="usage-caption">total tokens · input + output</p>
        <Row label="Output" value={numberText(usage?.outputTokens)} />
        <Row label="AI calls" value={numberText(usage?.providerAttempts)} />
        <Row label="Search API calls" value={numberText(report?.webSearchRequests)} />
      </section>
      <section className="usage-section">
        <h3>INPUT BY PHASE</h3>
        <Row label="Classifier" value={numberText(report?.phaseInputs.classifier)} />
        <Row label="ค้นเว็บ" value={numberText(report?.phaseInputs.web)} />
        <Row label="ตอบก่อนทำ" value={numberText(report?.phaseInputs.question)} />
        <Row label="ตอบ / ทำงาน" value={numberText(report?.phaseInputs.worker)} />
      </section>
      {usage?.repairObservation && <RepairScope observation={usage.repairObservation} />}
      <section className="usage-section">
        <h3>INPUT BREAKDOWN</h3>
        <Row label="EVK input" value={numberText(components?.evk)} />
        <Row label="บริบทก่อนหน้า" value={numberText(components?.shortNote)} />
        <Row label="Tool input" value={numberText(components?.tools)} />
        <Row label="Source input" value={numberText(components?.source)} />
        <Row label="System prompt" value={numberText(components?.system)} />
        <Row label="Kovra contract" value={numberText(components?.contract)} />
        <Row label="Source reads" value={numberText(components?.sourceReads)} />
        <Row label="Document reads" value={numberText(components?.documentReads)} />
        <Row label="Document bytes read" value={numberText(components?.documentBytes)} />
      </section>
      <section className="usage-section">
        <h3>TIMING</h3>
        <Row label="สแกน + จำแนกรวม" value={durationText(report?.classifierMs)} />
        <Row label="ข้อความแรกที่รับ" value={durationText(msField(network, "firstTextMs"))} />
      </section>
      <section className="usage-section">
        <Row label="ขั้นตอบทั้งหมด" value={durationText(msField(network, "totalMs"))} />
        <Row label="ช่องว่างข้อความ" value={durationText(msField(network, "maxTextGapMs"))} />
        <Row label="รอ render สูงสุด" value={durationText(msField(render, "maxBufferWaitMs"))} />
        <Row label="พักใน buffer สูงสุด" value={durationText(msField(render, "maxPresentationWaitMs"))} />
        <Row label="แสดงจบหลังรับครบ" value={durationText(msField(render, "tailDrainMs"))} />
      </section>
      <footer className="usage-foot">
        <p>
          <span className="usage-dot" aria-hidden="true" />
          {report ? "รายงานจาก Kovra" : "ยังไม่มีข้อมูลการเรียก AI"}
        </p>
        <p className="usage-note">— หมายถึงยังไม่มีรายงาน · component แสดงเฉพาะขั้นตอบ/ทำงาน ไม่รวม classifier</p>
      </footer>
    </aside>
  );
}
