// @vitest-environment jsdom
// Each line of the runtime panel belongs to what made it. A step the desktop refused at its start
// (after its question) leaves the chips as they were and says so under its press's name; a later
// press of any kind begins without the lines of the one before it; the panel's own decision requests
// say nothing as a press's, and figures stand only beside the run they measure; a stop keeps the steps
// that passed on the files; a step button that is off says why; and the press that waited for an
// installation goes on as it was pressed, whatever files the installation wrote.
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
  stepBesideError,
  type Message,
} from "../test/runtimePanelHarness";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { gate } from "../test/fakeBridge";
import { unsentNetworkFailure } from "../test/networkFailures";
import { kAnswerRefusedText } from "../errors/errorMessage";
import { RuntimePanel } from "./RuntimePanel";
import { decisionUnavailableStatus, kStoppedBeforeStart, pressNotStartedStatus, stepNotStartedStatus } from "./runtimeTexts";
import type { StepStates } from "./runtimeTypes";

// What the desktop's own check says when it refuses a program at its start: opaque to the panel.
const refusal =
  'โฟลเดอร์ "/home/u/demo" ให้ผู้ใช้ทุกคนเขียนได้ จึงไม่เริ่ม Test: ให้ปิดสิทธิ์เขียนของผู้อื่นด้วย chmod o-w แล้วกดอีกครั้ง';
const earlier: StepStates = { build: "success", test: "success", run: "idle" };
const errorLabel = () => stepBesideError();
const notes = () => [...document.querySelectorAll(".runtime-panel .runtime-note-line")].map((line) => line.textContent);

// The composer's slot, where the panel draws "Auto Build/Test/Run".
beforeEach(() => {
  document.body.appendChild(document.createElement("span")).id = "composer-auto-runtime";
});
afterEach(() => document.getElementById("composer-auto-runtime")?.remove());

/**
 * A start_runtime that sends `messages` and then fails with the desktop's plain refusal; the decisions
 * asked after it wait for the returned gate.
 */
function refusedAfter(messages: Message[]) {
  const later = gate();
  bridge.handlers.start_runtime = (args) => {
    const channel = bridge.channel(args);
    messages.forEach((message, index) => channel.send({ runId: args.runId, sequence: index, stream: null, ...message }));
    const decide = bridge.handlers.runtime_ui_decision;
    bridge.handlers.runtime_ui_decision = (asked) => later.promise.then(() => decide(asked));
    // The refusal comes back later, as the native side's answer does.
    return new Promise((_resolve, reject) => setTimeout(() => reject(refusal), 0));
  };
  return later;
}

describe("a step the desktop refused at its start", () => {
  it.each<[string, Message[], StepStates, (label: string) => string]>([
    ["Build", [phase("confirm")], earlier, (label) => pressNotStartedStatus(label, kStoppedBeforeStart)],
    ["Test", [phase("confirm")], earlier, (label) => pressNotStartedStatus(label, kStoppedBeforeStart)],
    ["Run", [phase("confirm")], earlier, (label) => pressNotStartedStatus(label, kStoppedBeforeStart)],
    // The sequence's first step was announced and refused before its program started.
    [
      "Auto Build/Test/Run",
      [phase("build_running"), phase("build_error"), phase("finished")],
      earlier,
      (label) => pressNotStartedStatus(label, kStoppedBeforeStart),
    ],
    // Its Build ran and passed; its Test was refused at its start: it did not run on the files Build left.
    [
      "Auto Build/Test/Run",
      [
        phase("build_running"),
        phase("running"),
        out("stdout", "built\n"),
        phase("build_success"),
        phase("test_running"),
        phase("test_error"),
        phase("finished"),
      ],
      { build: "success", test: "idle", run: "idle" },
      () => stepNotStartedStatus("Test"),
    ],
  ])("%s: the chips stay as they were and the line says why, under the step's name", async (press, messages, after, status) => {
    bridge.handlers.runtime_ui_decision = () => decision({ steps: earlier });
    await ready();
    await waitFor(() => expect(chips()).toEqual(earlier));
    const later = refusedAfter(messages);
    fireEvent.click(button(press));
    await waitFor(() => expect(errorLine()).toBe(refusal));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(chips()).toEqual(after);
    expect(statusLine()).toBe(status(press));
    // Named by the step it refused (the sequence's, or the pressed one); never said to have failed.
    const refused = press !== "Auto Build/Test/Run" ? press : after === earlier ? "Build" : "Test";
    expect(errorLabel()).toBe(refused);
    expect(document.querySelector(".runtime-panel")!.textContent).not.toContain("Runtime ไม่สำเร็จ");
    // The decision asked afterwards still offers the step on these files: the status says the step
    // cannot start, pointing to the refusal the error line gives rather than giving it twice.
    later.resolve(undefined);
    await waitFor(() => expect(statusLine()).toBe(`${refused} ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง`));
    expect(errorLine()).toBe(refusal);
  });

  // The error line stands right under the status, above the notes that stand there whatever was
  // pressed (here the jars a Java project's class path lacks), so it and the chips share the view.
  it("puts the refusal right under the status", async () => {
    const files = [{ path: "src/app/Main.java" }, { path: "jars/junit4-4.8.2.jar" }];
    const java = { ...project, files };
    bridge.handlers.rescan_project = () => java;
    bridge.handlers.runtime_ui_decision = () => decision({ steps: earlier, project_kind: "JAVA", message: "พร้อม Build/Test/Run ของโปรเจกต์ Java" });
    renderPanel({ project: java });
    await waitFor(() => expect(button("Run").disabled).toBe(false));
    refusedAfter([phase("confirm")]).resolve(undefined);
    fireEvent.click(button("Run"));
    await waitFor(() => expect(errorLine()).toBe(refusal));
    await waitFor(() => expect(statusLine()).toBe("Run ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง"));
    const order = [...document.querySelector(".runtime-state")!.children].map((child) => child.className.split(" ").at(-1));
    expect(order.indexOf("runtime-error")).toBe(order.indexOf("runtime-status") + 1);
    expect(order.indexOf("runtime-class-path")).toBeGreaterThan(order.indexOf("runtime-error"));
  });
});

describe("a later press", () => {
  it("of any kind begins without the lines of the press before it", async () => {
    // A press whose first request could not be sent leaves its line...
    const cause = "https://kovra.example: certificate ของ server ไม่ผ่านการตรวจ · ตรวจ Kovra server ใน Tools → Setting";
    bridge.handlers.check_saved_project = () => Promise.reject(unsentNetworkFailure(cause));
    await ready();
    fireEvent.click(button("Build"));
    await waitFor(() => expect(errorLine()).toContain(cause));
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    // ...which is gone as soon as the next press begins its check.
    const check = gate();
    bridge.handlers.check_saved_project = () => check.promise;
    fireEvent.click(button("Test"));
    await waitFor(() => expect(statusLine()).toBe("กำลังตรวจโค้ดก่อน Build/Test/Run…"));
    expect(errorLine()).toBe("");
    check.resolve({ status: "PASSED", diagnostics: [] });
  });

  it("ends a refused step's line: a tool check says its own failure, and a Build that passes shows its own result", async () => {
    bridge.handlers.runtime_ui_decision = () => decision({ message: "พร้อม Build/Test/Run ของโปรเจกต์ Python" });
    const { rerender, props } = await ready();
    refusedAfter([phase("confirm")]).resolve(undefined);
    fireEvent.click(button("Test"));
    await waitFor(() => expect(errorLine()).toBe(refusal));
    // The decision that follows still offers Test on these files: the status names the step, the
    // error line below the refusal.
    rerender(<RuntimePanel {...props} busyElsewhere={true} />);
    rerender(<RuntimePanel {...props} busyElsewhere={false} />);
    await waitFor(() => expect(statusLine()).toBe("Test ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง"));

    const gateway = { status: 502, code: "UPSTREAM", message: "bad gateway", outcome: "response_received", body: { error: { code: "UPSTREAM", message: "bad gateway" } } };
    bridge.handlers.check_runtime_requirements = () => Promise.reject(gateway);
    fireEvent.click(button("ตรวจเครื่องมือ"));
    await waitFor(() => expect(errorLine()).toContain("HTTP 502"));
    expect(statusLine()).toBe("ตรวจเครื่องมือไม่สำเร็จตามสาเหตุด้านล่าง · ยังไม่ได้เริ่ม Build/Test/Run");
    await waitFor(() => expect(button("Build").disabled).toBe(false));

    bridge.handlers.check_runtime_requirements = () => ({ ready: true, project_kind: "PYTHON" });
    runSends([phase("confirm"), phase("running"), out("stdout", "built\n"), phase("finished")]);
    fireEvent.click(button("Build"));
    await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run ของโปรเจกต์ Python · 1.25 s · stdout 6 B / stderr 0 B"));
    expect(errorLine()).toBe("");
  });
});

describe("what the service answered and the desktop could not take", () => {
  const cutJson = { status: 200, code: "INVALID_JSON", message: "Kovra ตอบ JSON ไม่ถูกต้อง", outcome: "response_received", body: null };
  const htmlPage = {
    status: 200,
    code: "INVALID_JSON",
    message: "Kovra ตอบ JSON ไม่ถูกต้อง",
    outcome: "response_received",
    body: { transport_diagnostic: { response_format: "NON_JSON", content_type: "text/html" } },
  };
  const gateway = { status: 502, code: "UPSTREAM", message: "bad gateway", outcome: "response_received", body: { error: { code: "UPSTREAM", message: "bad gateway" } } };

  it.each<[string, () => Promise<void>, string, string]>([
    [
      "a Test press's tool check answered with cut JSON",
      async () => {
        bridge.handlers.check_runtime_requirements = () => Promise.reject(cutJson);
        await ready();
        fireEvent.click(button("Test"));
      },
      `HTTP 200 · INVALID_JSON · Kovra ตอบ JSON ไม่ถูกต้อง · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
      "Test",
    ],
    [
      "a Build press's decision answered with an HTML page",
      async () => {
        let asked = 0;
        bridge.handlers.runtime_ui_decision = () => (++asked === 1 ? Promise.reject("เชื่อมต่อ Kovra ไม่ได้") : Promise.reject(htmlPage));
        renderPanel();
        await waitFor(() => expect(statusLine()).toContain("เชื่อมต่อ Kovra ไม่ได้"));
        fireEvent.click(button("Build"));
      },
      `HTTP 200 · INVALID_JSON · Kovra ตอบ JSON ไม่ถูกต้อง · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
      "Build",
    ],
    [
      "the tool check answered 502",
      async () => {
        bridge.handlers.check_runtime_requirements = () => Promise.reject(gateway);
        await ready();
        fireEvent.click(button("ตรวจเครื่องมือ"));
      },
      `HTTP 502 · UPSTREAM · bad gateway · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
      "ตรวจเครื่องมือ",
    ],
  ])("%s says the service answered and nothing was done, under the press's name", async (_name, press, line, label) => {
    await press();
    await waitFor(() => expect(errorLine()).toBe(line));
    expect(errorLabel()).toBe(label);
  });
});

describe("the panel's own decision requests", () => {
  it("say their failure under their own words, with no red line and no figures of the run before", async () => {
    let up = true;
    bridge.handlers.runtime_ui_decision = () => (up ? decision() : Promise.reject("เชื่อมต่อ Kovra ไม่ได้"));
    const { rerender, props } = await ready();
    runSends([phase("confirm"), phase("running"), out("stdout", "passed\n"), phase("finished")]);
    fireEvent.click(button("Test"));
    await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run · 1.25 s · stdout 6 B / stderr 0 B"));
    // Work elsewhere in the window begins and ends; the decision the panel then asks cannot be had.
    up = false;
    rerender(<RuntimePanel {...props} busyElsewhere={true} />);
    rerender(<RuntimePanel {...props} busyElsewhere={false} />);
    await waitFor(() => expect(statusLine()).toBe(decisionUnavailableStatus("เชื่อมต่อ Kovra ไม่ได้")));
    expect(document.querySelector(".runtime-error")).toBeNull();
  });

  it("leave no figures once the files change", async () => {
    const { rerender, props } = await ready();
    runSends([phase("confirm"), phase("running"), out("stdout", "passed\n"), phase("finished")]);
    fireEvent.click(button("Test"));
    await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run · 1.25 s · stdout 6 B / stderr 0 B"));
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    // The watch finds a file written outside the window; the frame then hands the panel the summary.
    const changed = { ...project, files: [...project.files, { path: "notes.txt" }] };
    bridge.handlers.rescan_project = () => changed;
    act(() => window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(statusLine()).toBe("ไฟล์เปลี่ยน กำลังรอผลตัดสินจาก Kovra"));
    rerender(<RuntimePanel {...props} project={changed} />);
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(2));
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    expect(statusLine()).toBe("พร้อม Build/Test/Run");
  });
});

describe("a stop during a sequence's Run", () => {
  it("keeps the steps that passed on these files, and their Build counts for the next Test", async () => {
    // The service forgets every run once the session is reset by the stop.
    let reset = false;
    bridge.handlers.runtime_ui_decision = () => decision({ built: !reset && bridge.commands("start_runtime").length === 0 });
    bridge.handlers.reset_runtime_session = () => {
      reset = true;
      return null;
    };
    const answer = gate();
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      const messages: Message[] = [
        phase("build_running"),
        phase("running"),
        phase("build_success"),
        phase("test_running"),
        phase("running"),
        phase("test_success"),
        phase("run_running"),
        phase("running"),
        out("stdout", "tick\n"),
      ];
      messages.forEach((message, index) => channel.send({ runId: args.runId, sequence: index, stream: null, ...message }));
      bridge.handlers.stop_runtime = () => {
        channel.send({ runId: args.runId, sequence: messages.length, kind: "phase", stream: null, text: "run_stopped" });
        channel.send({ runId: args.runId, sequence: messages.length + 1, kind: "phase", stream: null, text: "finished" });
        answer.resolve({ ...completed, status: "STOPPED", exitCode: null });
        return null;
      };
      return answer.promise;
    };
    await ready();
    fireEvent.click(button("Auto Build/Test/Run"));
    await waitFor(() => expect(chips()).toEqual({ build: "success", test: "success", run: "running" }));
    fireEvent.click(button("Stop"));
    await waitFor(() => expect(statusLine()).toBe("หยุด Runtime แล้ว · พร้อมเริ่มรอบใหม่"));
    expect(chips()).toEqual({ build: "success", test: "success", run: "stopped" });
    // The decision asked after the stop knows no run; the chips still tell what passed, and that it
    // passed before the Stop (what the decision may say of steps since the Stop is then no contradiction).
    await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run"));
    expect(chips()).toEqual({ build: "success", test: "success", run: "stopped" });
    const chipTexts = () => [...document.querySelectorAll(".runtime-step")].map((chip) => chip.textContent);
    expect(chipTexts()).toEqual(["Build: สำเร็จ (ก่อนกด Stop)", "Test: สำเร็จ (ก่อนกด Stop)", "Run: หยุดแล้ว"]);
    expect(notes().join("\n")).not.toContain("ยังไม่ได้ Build");

    // A Test on these files needs no Build first: it passed on them.
    runSends([phase("confirm"), phase("running"), phase("finished")]);
    fireEvent.click(button("Test"));
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(2));
    expect(bridge.commands("start_runtime")[1]).toMatchObject({ action: "test", pipeline: false });
    // A press after the Stop begins on its own: no chip reads as kept any longer.
    await waitFor(() => expect(chipTexts().join()).not.toContain("ก่อนกด Stop"));
  });
});

describe("a step button that is off", () => {
  it("says why when the decision leaves it off without naming it", async () => {
    bridge.handlers.runtime_ui_decision = () =>
      decision({
        actions: { build: true, test: true, run: false, pipeline: false, clear_output: true },
        built: false,
        steps: { build: "success", test: "error", run: "idle" },
        message: "Test ไม่ผ่าน · กด แก้ Error เพื่อส่ง Output ให้ Kovra ซ่อม",
      });
    renderPanel();
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(button("Run").disabled).toBe(true);
    expect(notes()).toContain("Run ปิดอยู่ · Kovra ไม่เปิด Run สำหรับไฟล์ปัจจุบัน หลัง Test ไม่ผ่าน");
  });

  it("says nothing more where the decision names it with its reason", async () => {
    bridge.handlers.runtime_ui_decision = () =>
      decision({
        actions: { build: true, test: true, run: false, pipeline: false, clear_output: true },
        built: false,
        message: "พร้อม Build/Test ของโปรเจกต์ Python · Run: Python ต้องระบุ entry",
      });
    renderPanel();
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(notes().filter((note) => note?.includes("ปิดอยู่"))).toEqual([]);
  });

  it("says so while other work of the window runs", async () => {
    const { rerender, props } = await ready();
    rerender(<RuntimePanel {...props} busyElsewhere={true} />);
    expect(button("Build").disabled).toBe(true);
    expect(notes()).toContain("งานอื่นในหน้าต่างกำลังทำงานอยู่ (แชท การบันทึกไฟล์ หรืองานของโปรเจกต์) · Build/Test/Run เปิดเมื่องานนั้นเสร็จ");
  });
});

/** The panel in a frame that shows the summaries the panel hands it, as the application's frame does. */
function Frame({ first }: { first: typeof project }) {
  const [shown, setShown] = useState(first);
  return (
    <RuntimePanel
      project={shown}
      dirty={false}
      sourceEpoch={1}
      onSnapshot={setShown}
      busyElsewhere={false}
      onBusy={() => {}}
      onFinished={() => {}}
      onShowOutput={() => {}}
      onFixError={() => {}}
      repairVerification={null}
      onRepairVerificationConsumed={() => {}}
      repairCancellation={null}
    />
  );
}

describe("the press that waited for an installation", () => {
  // A Node project without a lockfile: npm install writes package-lock.json, so the files after the
  // installation are not the ones the press was made on. A Python project's Run, whose Run starts its
  // sources: it goes on as the Run it was, not as the sequence a repair's Run becomes.
  it.each<[string, string, { path: string }[], string, { action: string; pipeline: boolean }]>([
    ["a Node Test without a lockfile", "NODE", [{ path: "package.json" }, { path: "test.js" }], "Test", { action: "test", pipeline: false }],
    ["a Python Run", "PYTHON", [{ path: "app.py" }], "Run", { action: "run", pipeline: false }],
  ])("%s goes on with its own question once the installation passed", async (_name, kind, files, press, next) => {
    const shown = { ...project, files };
    let installed = false;
    bridge.handlers.rescan_project = () => (installed && kind === "NODE" ? { ...shown, files: [...files, { path: "package-lock.json" }] } : shown);
    bridge.handlers.runtime_ui_decision = () =>
      decision({
        actions: { build: false, test: kind === "NODE", run: kind === "PYTHON", pipeline: kind === "PYTHON", clear_output: true },
        built: false,
        project_kind: kind,
      });
    // The check answers as the native side does, a while later: the frame has shown the files the
    // installation left by then.
    const later = <T,>(value: T) => new Promise<T>((resolve) => setTimeout(() => resolve(value), 200));
    bridge.handlers.check_runtime_requirements = (args) =>
      later(
        installed
          ? { action: args.action, ready: true, project_kind: kind }
          : { action: args.action, ready: false, project_kind: kind, message: "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 1 รายการ: greet", install_available: true },
      );
    bridge.handlers.start_runtime = (args) => {
      if (args.installDependencies) installed = true;
      bridge.channel(args).send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
      return completed;
    };
    render(<Frame first={shown} />);
    await waitFor(() => expect(button(press).disabled).toBe(false));
    fireEvent.click(button(press));
    await screen.findByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    fireEvent.click(screen.getByRole("button", { name: "ติดตั้ง dependencies อัตโนมัติ" }));
    await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(2));
    console.log(bridge.calls.map((c) => c.cmd + " " + JSON.stringify([c.args.action, c.args.pipeline, c.args.installDependencies])).join("\n"));
    const [install, resumed] = bridge.commands("start_runtime");
    expect(install).toMatchObject({ installDependencies: true });
    expect(resumed).toMatchObject({ ...next, installDependencies: false });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(bridge.commands("start_runtime")).toHaveLength(2);
  });
});
