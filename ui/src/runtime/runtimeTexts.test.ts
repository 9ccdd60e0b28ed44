// @vitest-environment jsdom
// The panel's texts from data: result status lines, preview and web-check lines, the manual pip
// command's quoting rules, the import report of a failed installation, and the terminal's bound.
import { describe, expect, it, vi } from "vitest";
import { kTerminalCutNote, kTerminalLimit, OutputTerminal } from "./outputTerminal";
import { importFailureReport, pinnedVersion, venvInstallCommand } from "./requirementsText";
import { entryHint, finishedStatus, previewMessage, readWebCheck } from "./runtimeTexts";
import type { RunOutcome } from "./runtimeTypes";
import readme from "../../../README.md?raw";

const outcome = (status: string, exitCode: number | null): RunOutcome => ({
  status,
  exitCode,
  elapsedMs: 0,
  stdoutBytes: 0,
  stderrBytes: 0,
  outputComplete: true,
  outputError: null,
});

describe("finishedStatus", () => {
  it.each([
    ["COMPLETED", 0, "test จบแล้ว · exit 0"],
    ["COMPLETED", null, "test จบแล้ว · exit unknown"],
    ["CANCELLED", null, "ยกเลิกก่อนรัน"],
    ["STOPPED", null, "หยุด Runtime แล้ว"],
    ["OUTPUT_LIMIT", null, "Output เกิน 4 MiB — หยุด Runtime แล้ว ข้อความที่รับไว้ยังอยู่ด้านล่าง"],
    ["TIMEOUT", null, "Runtime หยุด: TIMEOUT"],
    // The program started and may have run to its end; only how it ended is unknown.
    ["PROCESS_ERROR", null, "test เริ่มแล้ว แต่ไม่ทราบสถานะและ exit code ของโปรแกรม · Output ที่รับได้อยู่ด้านล่าง ตรวจผลก่อนสั่งซ้ำ"],
  ])("%s with exit %s", (status, exitCode, text) => {
    expect(finishedStatus(outcome(status, exitCode), "test")).toBe(text);
  });
});

describe("entryHint", () => {
  it.each([
    ["Python ต้องระบุ entry", '"entry" ใน kovra.project.json', '"language": "python", "entry": "app.py"'],
    ["Run: Python ต้องระบุ entry", '"entry" ใน kovra.project.json', '"entry": "app.py"'],
    ["C++ ต้องมี application/test main ตาม action", '"test_entry" ใน kovra.project.json', '"entry": "src/main.cpp"'],
    ["Java ต้องมี application/test main ตาม action", '"test_entry" ใน kovra.project.json', '"entry": "app.Main"'],
  ])("names the project file and its member for %s", (reason, member, example) => {
    const hint = entryHint(reason);
    expect(hint).toContain(member);
    expect(hint).toContain("root ของโปรเจกต์");
    expect(hint).toContain(example);
  });

  // The README's project-file examples, each in a block of its own: a hint shows the one of its
  // language, so the two never advise different layouts.
  const readmeExamples = [...readme.matchAll(/```json\n(\{"version": 1, .*\})\n```/g)].map((found) => found[1]);
  it.each([
    ["Python ต้องระบุ entry", "python"],
    ["C++ ต้องมี application/test main ตาม action", "cpp"],
    ["Java ต้องมี application/test main ตาม action", "java"],
  ])("gives the README's example for %s", (reason, language) => {
    const example = entryHint(reason)?.match(/\{"version": 1, [^}]*\}/)?.[0];
    expect(example).toContain(`"language": "${language}"`);
    expect(readmeExamples).toContain(example);
  });

  it.each([["Python ยังไม่มี test_*.py"], ["kovra.project.json รองรับ version, language, entry, test_entry เท่านั้น"], [""], [undefined]])(
    "gives none for %s",
    (reason) => expect(entryHint(reason)).toBeNull(),
  );
});

describe("previews and web checks", () => {
  it.each([
    ["waiting", "กำลังรอหน้าเว็บพร้อมใช้งาน…"],
    ["opened", "เปิดหน้าเว็บแล้ว"],
    ["failed", "หน้าเว็บพร้อมแล้ว แต่เปิดเบราว์เซอร์ไม่สำเร็จ กดเปิดหน้าเว็บเพื่อลองใหม่"],
    ["timeout", "ยังไม่พบหน้าเว็บพร้อมใช้งาน ดูรายละเอียดใน Output"],
    ["constructor", "กำลังเตรียมหน้าเว็บ…"],
  ])("preview %s", (text, message) => expect(previewMessage(text)).toBe(message));

  const check = (fields: Record<string, unknown>) =>
    JSON.stringify({ authority: "KOVRA_WEB_REVIEW_AGENT", run_id: "run-1", ...fields });
  it.each([
    ["not JSON", "{", { kind: "unreadable" }],
    ["another run", check({ run_id: "run-2", status: "FAILED" }), { kind: "ignored" }],
    ["another authority", check({ authority: "OTHER", status: "FAILED" }), { kind: "ignored" }],
    [
      "passed without a count",
      check({ status: "PASSED" }),
      { kind: "passed", message: "ตรวจ GET หน้าเว็บและ asset 0 รายการผ่านแล้ว · ยังไม่ครอบคลุมทุกการใช้งาน" },
    ],
    ["incomplete without a message", check({ status: "INCOMPLETE" }), { kind: "failed", text: "ตรวจหน้าเว็บหลัง Run ไม่สำเร็จ" }],
    ["an unknown status", check({ status: "MAYBE" }), { kind: "ignored" }],
  ])("web check: %s", (_name, text, result) => expect(readWebCheck(text, "run-1")).toEqual(result));

  it("keeps the first 20,000 characters of a failed check's message", () => {
    const result = readWebCheck(check({ status: "FAILED", message: "x".repeat(20001) }), "run-1");
    expect(result).toEqual({ kind: "failed", text: "x".repeat(20000) });
  });
});

describe("venvInstallCommand", () => {
  it.each([
    ["/home/u/app", "Flask", "3.0.3", `"/home/u/app/target/kovra-python-venv/bin/python" -m pip install "Flask==3.0.3"`],
    ["/home/u/app/", "Flask", "3.0.3", `"/home/u/app/target/kovra-python-venv/bin/python" -m pip install "Flask==3.0.3"`],
    ["/home/u/app", "PiLLow", "10.4.0", `cd "/home/u/app/target/kovra-python-venv/lib"\n../bin/python -m pip install "PiLLow==10.4.0"`],
  ])("%s %s %s", (root, name, version, command) => {
    expect(venvInstallCommand(root, name, version)?.command).toBe(command);
  });

  it.each([
    ["a relative root", "app", "Flask", "1.0"],
    ["a root with a quote", '/home/u/a"b', "Flask", "1.0"],
    ["a root with a dollar sign", "/home/u/$HOME", "Flask", "1.0"],
    ["a root with a line break", "/home/u/a\nb", "Flask", "1.0"],
    ["a name with a space", "/home/u/app", "Fl ask", "1.0"],
    ["an empty version", "/home/u/app", "Flask", ""],
    ["a version range", "/home/u/app", "Flask", ">=1.0"],
  ])("refuses %s", (_name, root, name, version) => expect(venvInstallCommand(root, name, version)).toBeNull());

  it.each([
    ["==3.0.3", "3.0.3"],
    [">=3.0", ""],
    ["", ""],
  ])("the version field of %j starts as %j", (required, version) => expect(pinnedVersion(required)).toBe(version));
});

describe("importFailureReport", () => {
  const prefix = "PYTHON_DEPENDENCY_IMPORT_FAILED: ";
  it.each([
    ["a report", "PYTHON_DEPENDENCY_INSTALL_FAILED", `${prefix}{"schema_version":1,"status":"FAILED","kind":"IMPORT_EXCEPTION"}`, true],
    ["another code", "PYTHON_WHEEL_UNAVAILABLE", `${prefix}{"schema_version":1,"status":"FAILED"}`, false],
    ["broken JSON", "PYTHON_DEPENDENCY_INSTALL_FAILED", `${prefix}{"schema_version":1,`, false],
    ["another schema", "PYTHON_DEPENDENCY_INSTALL_FAILED", `${prefix}{"schema_version":2,"status":"FAILED"}`, false],
  ])("%s", (_name, code, message, found) => {
    expect(importFailureReport({ code, message }) !== null).toBe(found);
  });
});

describe("OutputTerminal", () => {
  it("writes a header at each change of stream and stops growing at its bound", () => {
    const terminal = new OutputTerminal(() => {});
    terminal.writeStream("stdout", "a");
    terminal.writeStream("stdout", "b");
    terminal.writeStream("stderr", "c");
    expect(terminal.text).toBe("\n[stdout]\nab\n[stderr]\nc");
    terminal.reset();
    const block = "y".repeat(1024 * 1024);
    for (let index = 0; index < 8; index += 1) terminal.writeStream("stdout", block);
    expect(terminal.text.length).toBe(kTerminalLimit + kTerminalCutNote.length);
    expect(terminal.text.endsWith(kTerminalCutNote)).toBe(true);
    terminal.dispose();
  });

  it("appends only the new text to its text area, and writes it afresh after a reset", () => {
    const terminal = new OutputTerminal(() => {});
    const area = document.createElement("textarea");
    terminal.area = area;
    terminal.writeStream("stdout", "one\n");
    terminal.flush();
    const write = vi.spyOn(area, "setRangeText");
    terminal.writeStream("stdout", "two\n");
    terminal.flush();
    expect(area.value).toBe("\n[stdout]\none\ntwo\n");
    expect(write).toHaveBeenCalledWith("two\n", 14, 14, "preserve");
    terminal.reset("[source check]\n");
    terminal.flush();
    expect(area.value).toBe("[source check]\n");
    terminal.dispose();
  });
});
