// The line that tells the result of a draft export: how many files the draft holds, where it was
// written, and what of the project it does not hold, with why. The draft carries the project's text
// files only, so images and binaries (and what the scan leaves out for other reasons) are named
// rather than hidden behind the count.

/** How many entries left out are named; the rest are counted. */
const kNamedAtMost = 8;

const kLeftOutReasons: Record<string, string> = {
  not_text: "ไม่ใช่ข้อความ UTF-8 เช่น รูปภาพหรือไฟล์ไบนารี",
  too_large: "ใหญ่เกิน 1.5 MB",
  secret: "ชื่อดูเหมือนไฟล์เก็บ key หรือรหัสผ่าน",
  link: "เป็น link",
  name: "ชื่อนี้ใช้ในโปรเจกต์ไม่ได้",
  mount: "เป็นจุด mount ของระบบไฟล์อื่น",
  not_regular: "ไม่ใช่ไฟล์ปกติ (FIFO, socket หรืออุปกรณ์)",
};

export const kLeftOutHeading = "ต้นร่างไม่ได้รวม";

interface LeftOut {
  path: string;
  reason: string;
  folder: boolean;
}

function leftOutList(value: unknown): LeftOut[] {
  if (!Array.isArray(value)) return [];
  const entries: LeftOut[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const { path, reason, folder } = item as Record<string, unknown>;
    if (typeof path !== "string" || typeof reason !== "string") continue;
    entries.push({ path, reason, folder: folder === true });
  }
  return entries;
}

function entryText(entry: LeftOut): string {
  const why = Object.prototype.hasOwnProperty.call(kLeftOutReasons, entry.reason) ? kLeftOutReasons[entry.reason] : "";
  const notes = [entry.folder ? "โฟลเดอร์" : "", why].filter((note) => note !== "");
  const name = entry.folder ? `${entry.path}/` : entry.path;
  return notes.length > 0 ? `${name} (${notes.join(" · ")})` : name;
}

/** The status line of an export's reply {files, path, left_out}. */
export function exportNotice(reply: { files?: unknown; path?: unknown; left_out?: unknown }): string {
  let line = `ส่งออกต้นร่างแล้ว ${String(reply.files)} ไฟล์ · ${String(reply.path)}`;
  const leftOut = leftOutList(reply.left_out);
  if (leftOut.length === 0) return line;
  const named = leftOut.slice(0, kNamedAtMost).map(entryText).join(", ");
  const more = leftOut.length > kNamedAtMost ? ` และอีก ${leftOut.length - kNamedAtMost} รายการ` : "";
  line += ` · ${kLeftOutHeading} ${leftOut.length} รายการ (ต้นร่างเก็บเฉพาะไฟล์ข้อความ): ${named}${more}`;
  return line;
}
