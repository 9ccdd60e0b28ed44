// @vitest-environment jsdom
// What Build, Test and Run take of the sources the check could not be sent: the list beside the
// verdict says, above each entry, whether it was built, and a step that succeeded while a source no
// command can name was left out says so beside its state, never a bare success; and no success of a
// Build stands beside the note that the current files are not built.
import { bridge, button, completed, decision, project, ready } from "../test/runtimePanelHarness";
import { fireEvent, waitFor } from "@testing-library/react";
import { describe, expect, it, onTestFinished } from "vitest";
import { gate } from "../test/fakeBridge";
import { notBuiltNote } from "./runtimeTexts";
import { kUnbuiltHeading, kUncheckedHeading, uncheckedLines } from "../proposal/uncheckedSources";
import type { UncheckedSource } from "../proposal/plan";

const large = { path: "src/app/gen/ExprParserTables.java", kind: "file", reason: "too_large", built: true } as const;
const aux = { path: "src/aux", kind: "folder", reason: "reserved_name", built: true } as const;
const linkedOut = { path: "lib/shared.py", kind: "file", reason: "link_outside", built: false } as const;
const colon = { path: "a:b.py", kind: "file", reason: "name", built: false } as const;
const venvLink = { path: "mylib", kind: "folder", reason: "link_passed_over", built: false } as const;

const chipText = (step: string) => document.querySelector(`.runtime-step[data-step="${step}"]`)?.textContent ?? "";

describe("the list of what the check could not be sent", () => {
  it("puts each entry under the heading that is true of it: built as usual, or not built at all", () => {
    expect(uncheckedLines({ unchecked_files: [linkedOut, large, venvLink, aux] })).toEqual([
      kUncheckedHeading,
      "src/app/gen/ExprParserTables.java · ใหญ่เกิน 1.5 MB",
      "src/aux/ (โฟลเดอร์) · ชื่อนี้เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร · เปลี่ยนชื่อนี้",
      kUnbuiltHeading,
      "lib/shared.py · เป็น link ที่ชี้ออกนอกโปรเจกต์",
      "mylib/ (โฟลเดอร์) · เป็น link ที่ชี้ไปยังโฟลเดอร์ที่โปรเจกต์ไม่นับ (virtual environment ของ Python, node_modules, dist, build, target, vendor หรือโฟลเดอร์ที่ชื่อขึ้นต้นด้วยจุด)",
    ]);
    expect(kUncheckedHeading).toBe("ไม่ได้ส่งไปตรวจ · ผลตรวจไม่รวมรายการนี้ · Build/Test/Run ยังใช้ไฟล์เหล่านี้ตามปกติ:");
    expect(kUnbuiltHeading).toBe(
      "ไม่ได้ส่งไปตรวจและไม่ได้ build · Build/Test/Run ยังทำต่อได้แต่ไม่รวมรายการนี้ · ถ้าโปรเจกต์ต้องใช้ ให้คัดลอกเข้ามาในโปรเจกต์แทน link หรือเปลี่ยนชื่อ:",
    );
    // A record without the member (an older check) is read by its reason.
    const { built: _ignored, ...withoutMember } = linkedOut;
    expect(uncheckedLines({ unchecked_files: [withoutMember as UncheckedSource] })[0]).toBe(kUnbuiltHeading);
  });
});

describe("a step that succeeded", () => {
  it.each([
    ["a link out and a folder link into a virtual environment", [large, linkedOut, venvLink], " · ไม่ได้ build 1 ไฟล์ และ 1 โฟลเดอร์ (ดูรายการด้านล่าง)"],
    ["two names no command can carry", [colon, { ...colon, path: "b:c.py" }], " · ไม่ได้ build 2 ไฟล์ (ดูรายการด้านล่าง)"],
    ["only sources Build takes from the disk", [large, aux], ""],
  ])("beside %s says what it did not build", async (_name, uncheckedFiles, suffix) => {
    // The native side remembers, as the service does, that the Build passed on these files.
    let passed = false;
    bridge.handlers.runtime_ui_decision = () =>
      decision({ built: passed, steps: { build: passed ? "success" : "idle", test: "idle", run: "idle" } });
    bridge.handlers.start_runtime = (args) => {
      bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      passed = true;
      return completed;
    };
    const shown = { ...project, uncheckedFiles: [...uncheckedFiles] };
    bridge.handlers.rescan_project = () => shown;
    await ready({ project: shown as never });
    fireEvent.click(button("Build"));
    await waitFor(() => expect(chipText("build")).toBe(`Build: สำเร็จ${suffix}`));
    expect(chipText("test")).toBe("Test: ยังไม่ทำ");
  });
});

// A sequence on files not built yet: once its Build passed, the chip says so, and the line that the
// current files are not built goes, while the sequence's later steps still run.
describe("the note that the current files are not built", () => {
  it("goes once the Build of a running sequence passed", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ built: false, steps: { build: "idle", test: "idle", run: "idle" } });
    const held = gate();
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      ["build_running", "running", "build_success", "test_running"].forEach((text, sequence) =>
        channel.send({ runId: args.runId, sequence, kind: "phase", stream: null, text }),
      );
      return held.promise;
    };
    const slot = document.body.appendChild(document.createElement("span"));
    slot.id = "composer-auto-runtime";
    onTestFinished(() => slot.remove());
    await ready();
    const note = () => document.querySelector(".runtime-build-note")?.textContent ?? "";
    await waitFor(() => expect(note()).toBe(notBuiltNote(["test"])));
    fireEvent.click(button("Auto Build/Test/Run"));
    await waitFor(() => expect(chipText("build")).toBe("Build: สำเร็จ"));
    expect(chipText("test")).toBe("Test: กำลังทำงาน");
    expect(note()).toBe("");
    held.resolve(completed);
    await waitFor(() => expect(button("Stop").disabled).toBe(true));
  });
});
