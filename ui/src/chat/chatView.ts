// The texts and decisions of the chat view that depend only on a snapshot and a few flags: the
// progress line and the phase word above the composer, the composer's placeholder, the note, text and
// caption of each history entry, and the notice that replaces an answer once its proposal is applied.
// Kept apart from the components so each rule is tested as a table.

import { kApplyAfterRun, type SourceCheck } from "../proposal/plan";
import { uncheckedLines } from "../proposal/uncheckedSources";
import type { ChatEntry, ChatSnapshot } from "./chatTypes";

export const kMessageLimitBytes = 16_384;
export const kMessageTooLong = "ข้อความเกิน 16384 UTF-8 bytes — ยังเก็บข้อความไว้ครบ";
const kPasteTooLongPrefix = "วางข้อความนี้ไม่ได้: ";

/** A paste that would take the box past the message limit is refused before it lands in the box. */
export function pasteTooLong(bytes: number): string {
  return `${kPasteTooLongPrefix}ข้อความในช่องจะยาว ${bytes} UTF-8 bytes เกิน 16384 UTF-8 bytes — ไม่ได้วางและไม่ได้ตัดข้อความ ข้อความเดิมในช่องยังอยู่ครบ`;
}

/** The refusal of a paste: it stays while the user types on, until a send or a paste that lands. */
export function isPasteRefusal(text: string): boolean {
  return text.startsWith(kPasteTooLongPrefix);
}

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** True only for the service's answer that the request needs a project folder first. */
export function isProjectFolderRequired(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const record = error as Record<string, unknown>;
  return record.status === 409 && record.code === "PROJECT_FOLDER_REQUIRED" && record.outcome === "response_received";
}

const isCancelledPhase = (phase: string) => phase.startsWith("ยกเลิก");

function newestId(entries: readonly ChatEntry[], test: (entry: ChatEntry) => boolean): number {
  let id = 0;
  for (const entry of entries) if (test(entry) && entry.id > id) id = entry.id;
  return id;
}

/** The line that says how far the running or last turn got. */
export function progressLine(snapshot: ChatSnapshot, mutationBusy: boolean, now: number): string {
  if (mutationBusy) return "กำลังบันทึกไฟล์ตามแผน";
  const questionPending = snapshot.prompt !== null;
  const stopped = snapshot.error !== null && snapshot.error !== undefined;
  let line: string;
  if (snapshot.busy || questionPending || stopped || isCancelledPhase(snapshot.phase)) {
    line = snapshot.phase || "กำลังเตรียมงาน";
  } else if (
    newestId(snapshot.entries, (entry) => entry.role === "kovra" && entry.state === "complete") >
    newestId(snapshot.entries, (entry) => entry.role === "user")
  ) {
    line = "Kovra ส่งผลลัพธ์ครบแล้ว";
  } else if (snapshot.progress.length > 0) {
    const timed = [...snapshot.progress].reverse().find((item) => item.durationMs !== null);
    const item = timed ?? snapshot.progress[snapshot.progress.length - 1];
    line = item.label;
    if (item.files !== null) line += ` · ${item.files} ไฟล์`;
    if (item.durationMs !== null) line += ` · ${(item.durationMs / 1000).toFixed(3)} s`;
  } else {
    line = "ยังไม่มีงาน";
  }
  if (snapshot.busy && !questionPending) {
    line += ` · ${Math.max(0, (now - snapshot.phaseAt) / 1000).toFixed(1)} s ในขั้นนี้`;
  }
  return line;
}

/** The word beside the progress line, with the intent class and the memory flag when known. */
export function phaseWord(snapshot: ChatSnapshot): string {
  let word: string;
  if (snapshot.prompt !== null) word = "รอคำตอบของคุณ";
  else if (snapshot.busy) word = "กำลังทำงาน";
  else if (snapshot.error !== null && snapshot.error !== undefined) word = "หยุด";
  else if (isCancelledPhase(snapshot.phase)) word = "ยกเลิกแล้ว";
  else word = "พร้อม";
  if (snapshot.intentClass) word += ` · ${snapshot.intentClass}`;
  if (snapshot.evk !== null) word += ` · EVK ${snapshot.evk ? "ON" : "OFF"}`;
  return word;
}

/** What the composer asks for. While the server is being reached for a model choice (the first
 * contact with a new origin can take until its connect limit), it says so rather than asking for a
 * set-up the user has already done. */
export function composerPlaceholder(questionPending: boolean, ready: boolean, connectingTo: string | null = null): string {
  if (questionPending) return "ตอบคำถามจาก Kovra…";
  if (ready) return "ถามคำถาม หรือขอให้สร้างงานใหม่…";
  if (connectingTo !== null) return connectingText(connectingTo);
  return "ตั้งค่าการเชื่อมต่อก่อนเริ่มแชท";
}

export function connectingText(origin: string): string {
  return `กำลังเชื่อมต่อ Kovra server ${origin} เพื่อยืนยัน Model… (รอได้ถึง 15 วินาที)`;
}

export function entryNote(entry: ChatEntry): string | null {
  if (entry.state === "streaming") return entry.statusText || "กำลังเตรียมคำขอ";
  if (entry.state === "partial") return "ข้อความบางส่วน · ยังไม่สำเร็จ";
  if (entry.state === "cancelled") return "ยกเลิกแล้ว · preview";
  return null;
}

/** An entry's own text, or what stands in for an empty one. */
export function entryText(entry: ChatEntry): string {
  if (entry.text) return entry.text;
  if (entry.state === "streaming") return entry.statusText || "กำลังตรวจสิทธิ์และเตรียมคำขอ";
  return "ไม่มีข้อความตอบกลับ";
}

const kUncheckedHealth = new Set(["FAILED", "INCOMPLETE", "STALE", "CANCELLED"]);

function healthStatus(entry: ChatEntry): string {
  const status = entry.health?.status;
  return typeof status === "string" ? status : "";
}

/**
 * The flags the proposal review's actions under an answer take from the chat: an automatic apply only
 * for answers to turns sent while Auto Apply was on (and it still is), no apply while the chat is
 * busy or a write is blocked (the Diff only while the chat is busy), and no apply when the health
 * record forbids it.
 */
export function proposalActionFlags(
  entry: ChatEntry,
  chat: { autoApply: boolean; autoApplyAfter: number; busy: boolean; writeBlocked: boolean },
): { autoApply: boolean; disabled: boolean; previewDisabled: boolean; healthFailed: boolean } {
  return {
    autoApply: chat.autoApply && entry.id > chat.autoApplyAfter,
    disabled: chat.busy || chat.writeBlocked,
    // Looking at the plan and its diff writes nothing: only the chat's own turn holds it back.
    previewDisabled: chat.busy,
    healthFailed: entry.health !== undefined && entry.health.apply_allowed !== true,
  };
}

// A check that never ran (its copy refused, consent declined): with Apply not approved, the caption
// must not ask for a press of the Apply button it leaves disabled.
const kNotRunHealth = new Set(["NOT_CHECKED", "UNSUPPORTED", "DECLINED"]);
export const kNotBuiltBeforeApply = "ยังไม่ได้ Build หรือ Test ข้อเสนอนี้ก่อน Apply";

// A check whose steps all passed while its Test found no test to run ("NO_TESTS"): nothing tested the
// proposal, so it is no pass; with Apply not approved, the caption says that no test ran and what to do
// rather than asking for a press of the Apply it leaves disabled.
export const kNoTestsCaption =
  "Test ของข้อเสนอไม่พบ test ให้รัน จึงยังไม่ผ่านการตรวจ · เพิ่ม test หรือขอข้อเสนอที่มี test ในแชท · เปิด Diff ดูการเปลี่ยนแปลงได้";

export function proposalCaption(entry: ChatEntry, applied: boolean, running = false): string {
  if (applied) return "บันทึกไฟล์แล้ว · เปิด Diff ดูการเปลี่ยนแปลงได้";
  const status = healthStatus(entry);
  if (status === "NO_TESTS" && entry.health?.apply_allowed !== true) return kNoTestsCaption;
  const notRunAndRefused = kNotRunHealth.has(status) && entry.health?.apply_allowed !== true;
  if (kUncheckedHealth.has(status) || notRunAndRefused) return "ข้อเสนอยังไม่ผ่านการตรวจ · เปิด Diff ดูการเปลี่ยนแปลงได้";
  // Apply approved without a check (a kind the check in a copy does not build): the card says that
  // nothing was built or tested, and the service's why, before the user applies.
  if (kNotRunHealth.has(status)) {
    const why = typeof entry.health?.message === "string" ? entry.health.message.trim() : "";
    const wait = running ? ` · ${kApplyAfterRun}` : "";
    return `${kNotBuiltBeforeApply}${why ? ` · ${why}` : ""}${wait} · เปิด Diff ดูการเปลี่ยนแปลงได้`;
  }
  if (running) return `${kApplyAfterRun} · เปิด Diff ดูการเปลี่ยนแปลงได้`;
  return "กด Apply เพื่อบันทึกไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้";
}

export type { SourceCheck };

function draftLine(check: SourceCheck | undefined): string {
  const storage = check?.draft_storage;
  if (storage?.status === "SAVED") return `\nเก็บต้นร่าง: ${storage.path ?? ""}`;
  if (storage?.status === "FAILED") return "\nบันทึกไฟล์แล้ว แต่ยังเก็บร่างสำรองไม่ได้";
  return "";
}

// What the check could not be sent, on lines of their own below its verdict.
function uncheckedNote(check: SourceCheck | undefined): string {
  return uncheckedLines(check)
    .map((line) => `\n${line}`)
    .join("");
}

function diagnosticLine(item: NonNullable<SourceCheck["diagnostics"]>[number]): string {
  let line = item.path ?? "";
  if (typeof item.line === "number") line += `:${item.line}`;
  if (typeof item.column === "number") line += `:${item.column}`;
  return `${line}: ${item.message ?? ""}`;
}

// After an applied repair whose Build, Test or Run still did not pass: what the user can do next.
export const kRepairRunFailed =
  "Build/Test/Run หลังซ่อมยังไม่ผ่าน · ดู Output ใน Terminal แล้วเลือกโมเดลให้ซ่อมอีกรอบเมื่อ Kovra ถาม หรือแก้ไฟล์ใน Editor บันทึก แล้วกด Run อีกครั้ง หรือพิมพ์บอก Kovra ในแชทว่าควรแก้อย่างไร";

/**
 * What an announcing entry shows in place of its text once its proposal was applied; `runFailed`: the
 * proposal is a repair whose Build, Test or Run afterwards did not pass; `passedSteps`: the steps a run
 * after the repair went on to, all of which passed ("Build/Test/Run"), else empty.
 */
export function applyNotice(
  files: number,
  check: SourceCheck | undefined,
  repair: boolean,
  runFailed = false,
  passedSteps = "",
): string {
  const savedAll = `บันทึกครบ ${files} ไฟล์แล้ว`;
  const notes = `${uncheckedNote(check)}${draftLine(check)}`;
  if (check?.status === "FAILED") {
    const lines = (check.diagnostics ?? []).map(diagnosticLine).join("\n");
    return `${savedAll} · ตรวจ syntax ไม่ผ่าน\n${lines}\nกด Build/Test/Run เพื่อรับผลตรวจจากเครื่องมือจริง${notes}`;
  }
  if (check?.status === "INCOMPLETE") {
    return `${savedAll} · ผลตรวจ syntax ยังไม่ครบ\n${check.message || "กรุณาตรวจ syntax อีกครั้ง"}${notes}`;
  }
  if (repair && runFailed) return `บันทึกผลซ่อม ${files} ไฟล์แล้ว · ${kRepairRunFailed}${notes}`;
  if (repair && passedSteps) return `บันทึกผลซ่อม ${files} ไฟล์แล้ว · ${passedSteps} หลังซ่อมผ่านแล้ว${notes}`;
  if (repair) {
    return `บันทึกผลซ่อม ${files} ไฟล์แล้ว · ดูผลตรวจ Build/Test/Run ใน Terminal · การบันทึกไฟล์ยังไม่ยืนยันว่าซ่อมผ่าน${notes}`;
  }
  const tail = check?.status === "PASSED" ? " · ตรวจ syntax ผ่านแล้ว ยังไม่ได้ Build/Test/Run" : " · ดูไฟล์ได้ใน Project Space";
  return `${savedAll}${tail}${notes}`;
}
