// The lines that name what a source check could not be sent, shown beside its verdict in the runtime
// panel and in the chat: the verdict speaks only of the files it was sent, and these never stop a
// Build, Test or Run. Each heading says what is true of every entry below it: none was checked, and
// Build, Test and Run either take it from the disk like any other file (too large, not UTF-8, a name
// only Windows refuses) or cannot name it at all (a link, another mount, a name no command can carry).

import type { SourceCheck, UncheckedSource } from "./plan";

const kReasons: Record<NonNullable<UncheckedSource["reason"]>, string> = {
  too_large: "ใหญ่เกิน 1.5 MB",
  not_utf8: "ไม่ใช่ข้อความ UTF-8",
  link_outside: "เป็น link ที่ชี้ออกนอกโปรเจกต์",
  link_nowhere: "เป็น link ที่ชี้ไปยังไฟล์ที่ไม่มีอยู่",
  link_passed_over:
    "เป็น link ที่ชี้ไปยังโฟลเดอร์ที่โปรเจกต์ไม่นับ (virtual environment ของ Python, node_modules, dist, build, target, vendor หรือโฟลเดอร์ที่ชื่อขึ้นต้นด้วยจุด)",
  name: "ชื่อนี้ใช้ในโปรเจกต์ไม่ได้ (ไม่ใช่ UTF-8 หรือมีอักขระต้องห้าม เช่น \\ หรือ : หรือลงท้ายด้วยจุดหรือช่องว่าง)",
  reserved_name:
    "ชื่อนี้เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร · เปลี่ยนชื่อนี้",
  mount: "เป็นจุด mount ของระบบไฟล์อื่น",
};

/** Above the entries Build, Test and Run take from the disk as they are. */
export const kUncheckedHeading = "ไม่ได้ส่งไปตรวจ · ผลตรวจไม่รวมรายการนี้ · Build/Test/Run ยังใช้ไฟล์เหล่านี้ตามปกติ:";
/** Above the entries no command can name. */
export const kUnbuiltHeading =
  "ไม่ได้ส่งไปตรวจและไม่ได้ build · Build/Test/Run ยังทำต่อได้แต่ไม่รวมรายการนี้ · ถ้าโปรเจกต์ต้องใช้ ให้คัดลอกเข้ามาในโปรเจกต์แทน link หรือเปลี่ยนชื่อ:";

const kNotNameable = new Set<UncheckedSource["reason"]>(["link_outside", "link_nowhere", "link_passed_over", "mount"]);

/** Whether Build, Test and Run take the entry; a record without the member says it by its reason. */
function isBuilt(source: UncheckedSource): boolean {
  return typeof source.built === "boolean" ? source.built : !kNotNameable.has(source.reason);
}

/**
 * After the reason of a Java source that is not UTF-8: the standard Build compiles every Java source as
 * UTF-8, so this one fails on every Build until it is saved as UTF-8. Kept short: the line stands in
 * the runtime panel's state column beside the status, which must stay in sight.
 */
export const kJavaNotUtf8 = "Java compile เป็น UTF-8 จึงไม่ผ่าน · บันทึกไฟล์นี้เป็น UTF-8";

function uncheckedLine(source: UncheckedSource): string {
  const name = source.kind === "folder" ? `${source.path}/ (โฟลเดอร์)` : `${source.path}`;
  const why = source.reason ? kReasons[source.reason] : undefined;
  const javaNotUtf8 = source.reason === "not_utf8" && source.kind !== "folder" && /\.java$/i.test(source.path ?? "");
  if (why && javaNotUtf8) return `${name} · ${why} · ${kJavaNotUtf8}`;
  return why ? `${name} · ${why}` : name;
}

function uncheckedSources(check: SourceCheck | null | undefined): UncheckedSource[] {
  return (check?.unchecked_files ?? []).filter(
    (source): source is UncheckedSource => typeof source === "object" && source !== null && typeof source.path === "string",
  );
}

/**
 * The sources a check could not be sent, one line each, under the heading of those Build takes and
 * then under the heading of those it cannot name; none when it saw them all.
 */
export function uncheckedLines(check: SourceCheck | null | undefined): string[] {
  const sources = uncheckedSources(check);
  const built = sources.filter(isBuilt);
  const unbuilt = sources.filter((source) => !isBuilt(source));
  return [
    ...(built.length === 0 ? [] : [kUncheckedHeading, ...built.map(uncheckedLine)]),
    ...(unbuilt.length === 0 ? [] : [kUnbuiltHeading, ...unbuilt.map(uncheckedLine)]),
  ];
}

/**
 * What a step that succeeded did not build, after its state: " · ไม่ได้ build 2 ไฟล์ (ดูรายการด้านล่าง)";
 * empty when no command was kept from a source of the project.
 */
export function notBuiltSuffix(check: SourceCheck | null | undefined): string {
  const unbuilt = uncheckedSources(check).filter((source) => !isBuilt(source));
  const files = unbuilt.filter((source) => source.kind !== "folder").length;
  const folders = unbuilt.length - files;
  const counts = [files > 0 ? `${files} ไฟล์` : "", folders > 0 ? `${folders} โฟลเดอร์` : ""].filter((part) => part !== "");
  return counts.length === 0 ? "" : ` · ไม่ได้ build ${counts.join(" และ ")} (ดูรายการด้านล่าง)`;
}
