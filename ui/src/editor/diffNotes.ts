// What the side-by-side diff cannot draw: its models keep lines, not line breaks, so a final line
// feed added or taken away, or line breaks changed between CRLF and LF, show no change there, although
// Apply writes those bytes. The dialog shows one line for each of these beside the diff.

const kNotShown = "Diff ด้านล่างไม่แสดงจุดนี้ แต่ Apply จะเขียนตามนี้";

type LineBreaks = "CRLF" | "LF" | "CRLF และ LF ปนกัน" | null;

function lineBreaks(text: string): LineBreaks {
  const crlf = (text.match(/\r\n/g) ?? []).length;
  const all = (text.match(/\n/g) ?? []).length;
  if (all === 0) return null;
  if (crlf === 0) return "LF";
  return crlf === all ? "CRLF" : "CRLF และ LF ปนกัน";
}

/** The notes for one file of a plan: the changes of line breaks between `original` and `content`. */
export function lineBreakNotes(original: string, content: string): string[] {
  const notes: string[] = [];
  // A new file (nothing before) has all of its bytes in the diff already.
  if (original !== "") {
    const before = original.endsWith("\n");
    const after = content.endsWith("\n");
    if (!before && after) notes.push(`ข้อเสนอเพิ่มการขึ้นบรรทัดใหม่ท้ายไฟล์ที่ต้นฉบับไม่มี · ${kNotShown}`);
    if (before && !after) notes.push(`ข้อเสนอลบการขึ้นบรรทัดใหม่ท้ายไฟล์ของต้นฉบับ · ${kNotShown}`);
  }
  const from = lineBreaks(original);
  const to = lineBreaks(content);
  if (from !== null && to !== null && from !== to) notes.push(`ข้อเสนอเปลี่ยนการขึ้นบรรทัดจาก ${from} เป็น ${to} · ${kNotShown}`);
  return notes;
}
