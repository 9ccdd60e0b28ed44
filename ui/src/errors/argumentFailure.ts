// The shell's answer to a call whose arguments it could not decode ("invalid args `key` for command
// `name`: why") speaks of the page's own fault, not of anything the user did, and means the command
// never ran. The user is told that in Thai: what was not done (named as the window names that work
// where it has a name), that nothing changed, and the key, for whoever looks into it.

const kPattern = /^invalid args `([A-Za-z0-9_]{1,64})` for command `([a-z_]{1,32})`: /;

// The work a command does, as the window names it (the activity names of the commands a press calls).
const kWork: Record<string, string> = {
  check_saved_project: "ตรวจ syntax",
  check_runtime_requirements: "ตรวจเครื่องมือ Build/Test/Run",
  start_runtime: "Build/Test/Run",
  save_project_file: "Save",
  apply_mutation_plan: "Apply",
  open_project: "เปิดโปรเจกต์",
};

/** The Thai line for a failed decoding of a command's arguments, or null for any other failure. */
export function argumentFailureText(failure: unknown): string | null {
  if (typeof failure !== "string") return null;
  const match = kPattern.exec(failure);
  if (!match) return null;
  const [, key, command] = match;
  const work = Object.prototype.hasOwnProperty.call(kWork, command) ? kWork[command] : `คำสั่ง ${command}`;
  return `${work} ยังไม่ได้เริ่ม: หน้าต่างส่งค่า ${key} ให้คำสั่ง ${command} ไม่ถูกต้อง จึงไม่มีสิ่งใดถูกเปลี่ยน · แจ้งผู้ดูแล Kovra พร้อมข้อความนี้`;
}
