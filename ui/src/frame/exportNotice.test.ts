// The export's line names what the draft left out: up to eight entries with why, the rest counted.
import { expect, it } from "vitest";
import { exportNotice } from "./exportNotice";

it("names at most eight entries left out and counts the rest", () => {
  const left_out = Array.from({ length: 10 }, (_, k) => ({ folder: false, path: `img/${k}.png`, reason: "not_text" }));
  const line = exportNotice({ files: 3, path: "/tmp/d.txt", left_out });
  expect(line.startsWith("ส่งออกต้นร่างแล้ว 3 ไฟล์ · /tmp/d.txt · ต้นร่างไม่ได้รวม 10 รายการ (ต้นร่างเก็บเฉพาะไฟล์ข้อความ): img/0.png (")).toBe(true);
  expect(line).toContain("img/7.png (ไม่ใช่ข้อความ UTF-8 เช่น รูปภาพหรือไฟล์ไบนารี) และอีก 2 รายการ");
  expect(line).not.toContain("img/8.png");
});
