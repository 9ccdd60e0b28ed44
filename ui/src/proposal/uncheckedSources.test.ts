// The line of a source the check could not be sent because it is not UTF-8: for a Java source, which
// the standard Build compiles as UTF-8 and so cannot build until it is saved as UTF-8, the line says so
// and what to do; for a source of another language, which its tools take as it is, it says only why.
import { describe, expect, it } from "vitest";
import { kJavaNotUtf8, kUncheckedHeading, uncheckedLines } from "./uncheckedSources";

describe("a source that is not UTF-8", () => {
  it("is named with what to do where it is a Java source", () => {
    const java = { path: "src/app/Stock.java", kind: "file", reason: "not_utf8", built: true } as const;
    const python = { path: "stock.py", kind: "file", reason: "not_utf8", built: true } as const;
    const javaFolder = { path: "src/app.java", kind: "folder", reason: "not_utf8", built: true } as const;
    expect(uncheckedLines({ unchecked_files: [java, python, javaFolder] })).toEqual([
      kUncheckedHeading,
      `src/app/Stock.java · ไม่ใช่ข้อความ UTF-8 · ${kJavaNotUtf8}`,
      "stock.py · ไม่ใช่ข้อความ UTF-8",
      "src/app.java/ (โฟลเดอร์) · ไม่ใช่ข้อความ UTF-8",
    ]);
    expect(kJavaNotUtf8).toContain("บันทึกไฟล์นี้เป็น UTF-8");
  });
});
