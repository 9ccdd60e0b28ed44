// @vitest-environment jsdom
// What the runtime panel says stays true of what happened: a repair reads as sent only once the chat
// sent it, and closing its dialog leaves the failure as it was; every control that is off says why,
// and a step's reason is as exact after a press as at open.
import {
  bridge,
  button,
  chips,
  completed,
  decision,
  errorLine,
  out,
  phase,
  project,
  ready,
  renderPanel,
  runSends,
  statusLine,
} from "../test/runtimePanelHarness";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RuntimePanel } from "./RuntimePanel";
import { kAwaitingDecision, kBusyElsewhereNote } from "./runtimeTexts";

// The composer's slot, where the panel draws "Auto Build/Test/Run".
beforeEach(() => {
  document.body.appendChild(document.createElement("span")).id = "composer-auto-runtime";
});
afterEach(() => document.getElementById("composer-auto-runtime")?.remove());

const notes = () => [...document.querySelectorAll(".runtime-panel .runtime-note-line")].map((line) => line.textContent);
// What a control that is off says of itself: its description, shown on hover or focus.
const offReason = (name: string) => button(name).closest(".disabled-action")?.getAttribute("aria-description") ?? null;

describe("the fix-error button", () => {
  const sent = "ส่ง Error ให้ Kovra แล้ว · รอข้อเสนอแก้ไขในแชท แล้ว Apply";
  const failedTest = { build: "success", test: "error", run: "idle" } as const;
  const offer = {
    available: true,
    label: "แก้ Error",
    prefix: "แก้:\n",
    suffix: "\nจบ",
    after_select_message: sent,
    after_select_steps: { build: "success", test: "idle", run: "idle" } as const,
  };

  it("says the failure was sent only once the chat sent it; closing its dialog changes nothing", async () => {
    bridge.handlers.runtime_ui_decision = () =>
      bridge.commands("start_runtime").length > 0
        ? decision({ message: "Test ไม่ผ่าน · กด แก้ Error", steps: failedTest, repair_required: true, fix_error: offer })
        : decision();
    runSends([phase("running"), out("stderr", "AssertionError\n"), phase("finished")], { ...completed, exitCode: 1 });
    const { props, rerender } = await ready();
    const onFixError = props.onFixError as ReturnType<typeof vi.fn>;
    fireEvent.click(button("Test"));
    // The failed Test's own repair: the user closes its dialog.
    await waitFor(() => expect(onFixError).toHaveBeenCalledTimes(1));
    rerender(<RuntimePanel {...props} repairCancellation={onFixError.mock.calls[0][2].id} />);
    await waitFor(() => expect(button("แก้ Error").disabled).toBe(false));
    const before = { status: statusLine(), chips: chips() };
    expect(before.chips).toEqual(failedTest);

    // The button hands the failure to the chat, which asks for the model; closed without OK.
    fireEvent.click(button("แก้ Error"));
    expect(onFixError).toHaveBeenCalledTimes(2);
    const [draft, , options] = onFixError.mock.calls[1];
    expect(draft).toBe("แก้:\nAssertionError\nจบ");
    expect({ status: statusLine(), chips: chips() }).toEqual(before);
    rerender(<RuntimePanel {...props} repairCancellation={options.id} />);
    expect({ status: statusLine(), chips: chips() }).toEqual(before);
    expect(button("แก้ Error").disabled).toBe(false);

    // Pressed again and sent this time: now the status says so, with the offer's chips.
    fireEvent.click(button("แก้ Error"));
    const again = onFixError.mock.calls[2][2].id;
    expect(again).not.toBe(options.id);
    expect({ status: statusLine(), chips: chips() }).toEqual(before);
    rerender(<RuntimePanel {...props} repairCancellation={options.id} repairSent={again} />);
    await waitFor(() => expect(statusLine().startsWith(sent)).toBe(true));
    expect(chips()).toEqual({ build: "success", test: "idle", run: "idle" });
  });
});

describe("a step left off", () => {
  const noTests = "Python ยังไม่มี test_*.py";
  const actions = { build: true, test: false, run: true, pipeline: true, clear_output: true };

  it("keeps the reason it had at open after a press whose decision speaks only of the press", async () => {
    bridge.handlers.runtime_ui_decision = () =>
      bridge.commands("start_runtime").length > 0
        ? decision({ actions, message: "Run ไม่ผ่าน · ดู Output", steps: { build: "idle", test: "idle", run: "error" } })
        : decision({ actions, message: `พร้อม Build/Run ของโปรเจกต์ Python · Test: ${noTests}` });
    runSends([phase("running"), out("stderr", "ZeroDivisionError\n"), phase("finished")], { ...completed, exitCode: 1 });
    renderPanel();
    await waitFor(() => expect(button("Run").disabled).toBe(false));
    expect(statusLine()).toContain(`Test: ${noTests}`);
    fireEvent.click(button("Run"));
    await waitFor(() => expect(statusLine()).toContain("Run ไม่ผ่าน"));
    await waitFor(() => expect(button("Run").disabled).toBe(false));
    expect(button("Test").disabled).toBe(true);
    expect(notes()).toContain(`Test: ${noTests}`);
    expect(notes().join("\n")).not.toContain("Kovra ไม่เปิด Test");
  });
});

describe("a control that is off", () => {
  it("says why beside the chat's Auto Build/Test/Run and ตรวจเครื่องมือ, on hover too", async () => {
    let answer: (value: unknown) => void = () => {};
    bridge.handlers.runtime_ui_decision = () => new Promise((resolve) => (answer = resolve));
    const { props, rerender } = renderPanel();
    // No decision for these files yet: the one-press button waits for it.
    await waitFor(() => expect(offReason("Auto Build/Test/Run")).toBe(kAwaitingDecision));
    expect(offReason("ตรวจเครื่องมือ")).toBeNull();
    answer(decision());
    await waitFor(() => expect(button("Auto Build/Test/Run").disabled).toBe(false));
    expect(offReason("Auto Build/Test/Run")).toBeNull();

    // Other work of the window: both say so, as the note under the chips does.
    rerender(<RuntimePanel {...props} busyElsewhere={true} />);
    expect(button("ตรวจเครื่องมือ").disabled).toBe(true);
    expect(offReason("ตรวจเครื่องมือ")).toBe(kBusyElsewhereNote);
    expect(offReason("Auto Build/Test/Run")).toBe(kBusyElsewhereNote);
    fireEvent.pointerEnter(button("Auto Build/Test/Run").closest(".disabled-action")!);
    expect(screen.getByRole("tooltip").textContent).toBe(kBusyElsewhereNote);
  });

  it.each([
    ["with the Run's reason the decision gives", "พร้อม Build/Test ของโปรเจกต์ Python · Run: Python ต้องระบุ entry", "Run: Python ต้องระบุ entry"],
    ["without one", "พร้อม Build/Test", "Auto Build/Test/Run ปิดอยู่ · Kovra ไม่เปิด Auto Build/Test/Run สำหรับไฟล์ปัจจุบัน"],
  ])("says why the decision leaves the sequence off, %s", async (_name, message, reason) => {
    bridge.handlers.runtime_ui_decision = () =>
      decision({ actions: { build: true, test: true, run: false, pipeline: false, clear_output: true }, message });
    renderPanel();
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(button("Auto Build/Test/Run").disabled).toBe(true);
    expect(offReason("Auto Build/Test/Run")).toBe(reason);
  });
});

describe("a step the desktop refused at its start where the project lies", () => {
  const ready_ = "พร้อม Build/Test/Run ของโปรเจกต์ Python";
  const refusal = 'โฟลเดอร์ "/home/u/demo" ให้ผู้ใช้ทุกคนเขียนได้ จึงไม่เริ่ม Test: ให้ปิดสิทธิ์เขียนของผู้อื่นด้วย chmod o-w แล้วกดอีกครั้ง';
  const place = 'โฟลเดอร์ "/home/u/demo" ให้ผู้ใช้ทุกคนเขียนได้ จึงไม่เริ่ม Build/Test/Run: ให้ปิดสิทธิ์เขียนของผู้อื่นด้วย chmod o-w';

  it("is said once, and goes with its cause once the place is mended", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ message: ready_ });
    bridge.handlers.start_runtime = () => new Promise((_resolve, reject) => setTimeout(() => reject(refusal), 0));
    const { props, rerender } = await ready();
    fireEvent.click(button("Test"));
    await waitFor(() => expect(errorLine()).toBe(refusal));
    await waitFor(() => expect(statusLine()).toBe("Test ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง"));
    // The scan after the press finds the place refused: every control is off, its reason above.
    rerender(<RuntimePanel {...props} project={{ ...project, stepsRefused: place }} />);
    expect(button("Build").disabled).toBe(true);
    // The user closes the folder again: the scan says steps may start, and the refusal goes with it.
    rerender(<RuntimePanel {...props} project={{ ...project, stepsRefused: null }} />);
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    expect(errorLine()).toBe("");
    expect(statusLine()).toBe(ready_);
    expect(document.querySelector(".runtime-panel")!.textContent).not.toContain("ให้ผู้ใช้ทุกคนเขียนได้");
  });
});
