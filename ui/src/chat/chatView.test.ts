import { describe, expect, it } from "vitest";
import type { ChatEntry, ChatSnapshot, ProgressItem } from "./chatTypes";
import {
  applyNotice,
  isProjectFolderRequired,
  kNoTestsCaption,
  phaseWord,
  progressLine,
  proposalActionFlags,
  proposalCaption,
} from "./chatView";
import { ChatSession } from "./turnDriver";

function snapshot(change: Partial<ChatSnapshot> = {}): ChatSnapshot {
  return { ...new ChatSession(undefined, undefined, { now: () => 0 }).snapshot(), ...change };
}

const entry = (id: number, role: "user" | "kovra", state: ChatEntry["state"], extra: Partial<ChatEntry> = {}): ChatEntry => ({
  id,
  role,
  state,
  text: "t",
  ...extra,
});

const progress = (label: string, durationMs: number | null, files: number | null): ProgressItem => ({
  stage: "s",
  label,
  phase: "worker",
  durationMs,
  files,
});

describe("progressLine", () => {
  it.each([
    { name: "an apply that writes files", snap: {}, mutation: true, line: "กำลังบันทึกไฟล์ตามแผน" },
    {
      name: "a busy turn adds the seconds in its phase",
      snap: { busy: true, phase: "AI กำลังจำแนกเจตนา", phaseAt: 1000 },
      mutation: false,
      line: "AI กำลังจำแนกเจตนา · 2.3 s ในขั้นนี้",
    },
    {
      name: "a waiting question shows its phase without seconds",
      snap: { busy: true, prompt: "ใช่ไหม?", phase: "รอคำชี้แจงหรือการยืนยันจากคุณ" },
      mutation: false,
      line: "รอคำชี้แจงหรือการยืนยันจากคุณ",
    },
    { name: "a stopped turn", snap: { error: new Error("x"), phase: "" }, mutation: false, line: "กำลังเตรียมงาน" },
    { name: "a cancelled turn", snap: { phase: "ยกเลิกแล้ว" }, mutation: false, line: "ยกเลิกแล้ว" },
    {
      name: "a complete answer newer than the last message",
      snap: { entries: [entry(1, "user", "complete"), entry(2, "kovra", "complete")] },
      mutation: false,
      line: "Kovra ส่งผลลัพธ์ครบแล้ว",
    },
    {
      name: "the newest timed progress item, with files and seconds",
      snap: {
        entries: [entry(1, "user", "complete")],
        progress: [progress("สแกน", 1234, 7), progress("ส่ง", null, null)],
      },
      mutation: false,
      line: "สแกน · 7 ไฟล์ · 1.234 s",
    },
    {
      name: "the newest item when none is timed",
      snap: { progress: [progress("หนึ่ง", null, null), progress("สอง", null, 2)] },
      mutation: false,
      line: "สอง · 2 ไฟล์",
    },
    { name: "nothing yet", snap: {}, mutation: false, line: "ยังไม่มีงาน" },
  ])("$name", ({ snap, mutation, line }) => {
    expect(progressLine(snapshot(snap as Partial<ChatSnapshot>), mutation, 3300)).toBe(line);
  });

  it("never counts below zero seconds", () => {
    expect(progressLine(snapshot({ busy: true, phase: "p", phaseAt: 5000 }), false, 4000)).toBe("p · 0.0 s ในขั้นนี้");
  });
});

it.each([
  [{ prompt: "?" , busy: true, intentClass: "CODE", evk: true }, "รอคำตอบของคุณ · CODE · EVK ON"],
  [{ busy: true, evk: false }, "กำลังทำงาน · EVK OFF"],
  [{ error: { code: "X" } }, "หยุด"],
  [{ phase: "ยกเลิกคำขอเดิมแล้ว" }, "ยกเลิกแล้ว"],
  [{}, "พร้อม"],
])("phaseWord of %o", (snap, word) => {
  expect(phaseWord(snapshot(snap as Partial<ChatSnapshot>))).toBe(word);
});

describe("applyNotice", () => {
  it.each([
    {
      name: "a failed syntax check lists its findings",
      check: {
        status: "FAILED",
        diagnostics: [
          { path: "src/a.ts", line: 3, column: 9, message: "missing ;" },
          { path: "b.py", line: null, column: null, message: "bad" },
        ],
        draft_storage: { status: "SAVED", path: "/home/u/.evk/d1" },
      },
      repair: false,
      text:
        "บันทึกครบ 2 ไฟล์แล้ว · ตรวจ syntax ไม่ผ่าน\nsrc/a.ts:3:9: missing ;\nb.py: bad\n" +
        "กด Build/Test/Run เพื่อรับผลตรวจจากเครื่องมือจริง\nเก็บต้นร่าง: /home/u/.evk/d1",
    },
    {
      name: "an incomplete check without a message",
      check: { status: "INCOMPLETE", draft_storage: { status: "FAILED" } },
      repair: false,
      text: "บันทึกครบ 2 ไฟล์แล้ว · ผลตรวจ syntax ยังไม่ครบ\nกรุณาตรวจ syntax อีกครั้ง\nบันทึกไฟล์แล้ว แต่ยังเก็บร่างสำรองไม่ได้",
    },
    {
      name: "a repair proposal",
      check: { status: "PASSED" },
      repair: true,
      text: "บันทึกผลซ่อม 2 ไฟล์แล้ว · ดูผลตรวจ Build/Test/Run ใน Terminal · การบันทึกไฟล์ยังไม่ยืนยันว่าซ่อมผ่าน",
    },
    {
      name: "a repair whose run afterwards did not pass: what to do next",
      check: { status: "PASSED" },
      repair: true,
      runFailed: true,
      text:
        "บันทึกผลซ่อม 2 ไฟล์แล้ว · Build/Test/Run หลังซ่อมยังไม่ผ่าน · ดู Output ใน Terminal แล้วเลือกโมเดลให้ซ่อมอีกรอบเมื่อ Kovra ถาม " +
        "หรือแก้ไฟล์ใน Editor บันทึก แล้วกด Run อีกครั้ง หรือพิมพ์บอก Kovra ในแชทว่าควรแก้อย่างไร",
    },
    {
      name: "a repair whose Build, Test and Run afterwards passed",
      check: { status: "PASSED" },
      repair: true,
      passedSteps: "Build/Test/Run",
      text: "บันทึกผลซ่อม 2 ไฟล์แล้ว · Build/Test/Run หลังซ่อมผ่านแล้ว",
    },
    { name: "a passed check", check: { status: "PASSED" }, repair: false, text: "บันทึกครบ 2 ไฟล์แล้ว · ตรวจ syntax ผ่านแล้ว ยังไม่ได้ Build/Test/Run" },
    {
      name: "a passed check beside the sources it could not be sent",
      check: {
        status: "PASSED",
        unchecked_files: [
          { path: "static/js/vendor.min.js", kind: "file", reason: "too_large", built: true },
          { path: "src/shared", kind: "folder", reason: "link_outside", built: false },
        ],
      },
      repair: false,
      text:
        "บันทึกครบ 2 ไฟล์แล้ว · ตรวจ syntax ผ่านแล้ว ยังไม่ได้ Build/Test/Run\n" +
        "ไม่ได้ส่งไปตรวจ · ผลตรวจไม่รวมรายการนี้ · Build/Test/Run ยังใช้ไฟล์เหล่านี้ตามปกติ:\n" +
        "static/js/vendor.min.js · ใหญ่เกิน 1.5 MB\n" +
        "ไม่ได้ส่งไปตรวจและไม่ได้ build · Build/Test/Run ยังทำต่อได้แต่ไม่รวมรายการนี้ · ถ้าโปรเจกต์ต้องใช้ ให้คัดลอกเข้ามาในโปรเจกต์แทน link หรือเปลี่ยนชื่อ:\n" +
        "src/shared/ (โฟลเดอร์) · เป็น link ที่ชี้ออกนอกโปรเจกต์",
    },
    { name: "no check", check: undefined, repair: false, text: "บันทึกครบ 2 ไฟล์แล้ว · ดูไฟล์ได้ใน Project Space" },
  ] as { name: string; check: Parameters<typeof applyNotice>[1]; repair: boolean; runFailed?: boolean; passedSteps?: string; text: string }[])(
    "$name",
    ({ check, repair, runFailed, passedSteps, text }) => {
      expect(applyNotice(2, check, repair, runFailed, passedSteps)).toBe(text);
    },
  );
});

it("captions a proposal by whether it was applied and how its health check ended", () => {
  const base = entry(2, "kovra", "complete", { proposalId: "p1" });
  expect(proposalCaption(base, true)).toBe("บันทึกไฟล์แล้ว · เปิด Diff ดูการเปลี่ยนแปลงได้");
  expect(proposalCaption({ ...base, health: { status: "STALE" } }, false)).toBe(
    "ข้อเสนอยังไม่ผ่านการตรวจ · เปิด Diff ดูการเปลี่ยนแปลงได้",
  );
  expect(proposalCaption({ ...base, health: { status: "PASSED" } }, false)).toBe(
    "กด Apply เพื่อบันทึกไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้",
  );
  // A check refused before it ran, whose Apply was not approved, asks for no press of Apply.
  expect(proposalCaption({ ...base, health: { status: "NOT_CHECKED", apply_allowed: false } }, false)).toBe(
    "ข้อเสนอยังไม่ผ่านการตรวจ · เปิด Diff ดูการเปลี่ยนแปลงได้",
  );
  // A check whose Test found no test is no pass: the caption says no test ran and what to do.
  expect(proposalCaption({ ...base, health: { status: "NO_TESTS", apply_allowed: false } }, false)).toBe(kNoTestsCaption);
  expect(kNoTestsCaption).toContain("ไม่พบ test ให้รัน");
  expect(kNoTestsCaption).not.toContain("กด Apply");
});

// A proposal whose Apply the service approved without building it (the check in a copy builds only a
// Cargo package): its card says that it was not built or tested before Apply, and the service's why.
it.each([
  {
    name: "not checked, with the service's reason",
    health: { status: "NOT_CHECKED", apply_allowed: true, message: "Kovra ตรวจเฉพาะ Cargo package" },
    text: "ยังไม่ได้ Build หรือ Test ข้อเสนอนี้ก่อน Apply · Kovra ตรวจเฉพาะ Cargo package · เปิด Diff ดูการเปลี่ยนแปลงได้",
  },
  {
    name: "unsupported, without a reason",
    health: { status: "UNSUPPORTED", apply_allowed: true, message: " " },
    text: "ยังไม่ได้ Build หรือ Test ข้อเสนอนี้ก่อน Apply · เปิด Diff ดูการเปลี่ยนแปลงได้",
  },
  {
    name: "declined, its reason not a text",
    health: { status: "DECLINED", apply_allowed: true, message: 3 },
    text: "ยังไม่ได้ Build หรือ Test ข้อเสนอนี้ก่อน Apply · เปิด Diff ดูการเปลี่ยนแปลงได้",
  },
])("captions a proposal approved without a build: $name", ({ health, text }) => {
  const base = entry(2, "kovra", "complete", { proposalId: "p1" });
  expect(proposalCaption({ ...base, health }, false)).toBe(text);
  expect(proposalCaption({ ...base, health }, true)).toBe("บันทึกไฟล์แล้ว · เปิด Diff ดูการเปลี่ยนแปลงได้");
});

it("applies by itself only answers of turns sent while Auto Apply was on, and never against the health record", () => {
  const answer = entry(5, "kovra", "complete", { proposalId: "p", health: { apply_allowed: false } });
  const chat = { autoApply: true, autoApplyAfter: 4, busy: false, writeBlocked: false };
  expect(proposalActionFlags(answer, chat)).toEqual({ autoApply: true, disabled: false, previewDisabled: false, healthFailed: true });
  expect(proposalActionFlags(answer, { ...chat, autoApplyAfter: Number.POSITIVE_INFINITY }).autoApply).toBe(false);
  expect(proposalActionFlags(answer, { ...chat, autoApply: false }).autoApply).toBe(false);
  // A blocked write (a run under way) keeps Apply off; the Diff only reads and stays on.
  expect(proposalActionFlags({ ...answer, health: { apply_allowed: true } }, { ...chat, writeBlocked: true })).toEqual({
    autoApply: true,
    disabled: true,
    previewDisabled: false,
    healthFailed: false,
  });
  expect(proposalActionFlags(answer, { ...chat, busy: true })).toMatchObject({ disabled: true, previewDisabled: true });
});

it("asks for a project folder only on the service's exact answer", () => {
  const answer = { status: 409, code: "PROJECT_FOLDER_REQUIRED", outcome: "response_received", message: "m", body: null };
  expect(isProjectFolderRequired(answer)).toBe(true);
  expect(isProjectFolderRequired({ ...answer, outcome: "unknown" })).toBe(false);
  expect(isProjectFolderRequired({ ...answer, status: 400 })).toBe(false);
  expect(isProjectFolderRequired("PROJECT_FOLDER_REQUIRED")).toBe(false);
});
