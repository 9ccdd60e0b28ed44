// The lines that name what a source check could not be sent, shown beside its verdict in the runtime
// panel and in the chat: the verdict speaks only of the files it was sent, and these never stop a
// Build, Test or Run.

import type { SourceCheck, UncheckedSource } from "./plan";

const kReasons: Record<NonNullable<UncheckedSource["reason"]>, string> = {
  too_large: "ใหญ่เกิน 1.5 MB",
  not_utf8: "ไม่ใช่ข้อความ UTF-8",
  link_outside: "เป็น link ที่ชี้ออกนอกโปรเจกต์",
  link_nowhere: "เป็น link ที่ชี้ไปยังไฟล์ที่ไม่มีอยู่",
  name: "ชื่อนี้ใช้ในโปรเจกต์ไม่ได้ (ไม่ใช่ UTF-8 หรือมีอักขระต้องห้าม เช่น \\ หรือ : หรือลงท้ายด้วยจุดหรือช่องว่าง)",
  reserved_name:
    "ชื่อนี้เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร · เปลี่ยนชื่อนี้",
  mount: "เป็นจุด mount ของระบบไฟล์อื่น",
};

export const kUncheckedHeading = "ไม่ได้ส่งไปตรวจ · ผลตรวจไม่รวมรายการนี้ · Build/Test/Run ยังทำต่อได้:";

function uncheckedLine(source: UncheckedSource): string {
  const name = source.kind === "folder" ? `${source.path}/ (โฟลเดอร์)` : `${source.path}`;
  const why = source.reason ? kReasons[source.reason] : undefined;
  return why ? `${name} · ${why}` : name;
}

/** The sources a check could not be sent, under a heading, one line each; none when it saw them all. */
export function uncheckedLines(check: SourceCheck | null | undefined): string[] {
  const sources = (check?.unchecked_files ?? []).filter(
    (source): source is UncheckedSource => typeof source === "object" && source !== null && typeof source.path === "string",
  );
  return sources.length === 0 ? [] : [kUncheckedHeading, ...sources.map(uncheckedLine)];
}
