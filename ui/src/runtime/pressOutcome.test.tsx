// @vitest-environment jsdom
// A press of the runtime panel is one unit, however many requests it sends: only a press none of
// whose requests reached the service (answered or not) says that nothing was sent, a decision the
// panel asks by itself after it is no part of it and never covers its own line, and the chat's
// proposal card beside it (which asks its own question whenever the window's work changes) shows only
// what its own question met. A press starts
// from the files as they are when it is pressed, and one that cannot start says why. A step that ran
// keeps its result when the decision after it fails. And no failure leaves the steps off: the next
// press asks again.
import {
  bridge,
  button,
  chips,
  decision,
  errorLine,
  out,
  output,
  phase,
  project,
  renderPanel,
  runSends,
  statusLine,
} from "../test/runtimePanelHarness";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { kNetworkNotSentText, kNetworkUnknownText } from "../errors/answeredPress";
import { gate } from "../test/fakeBridge";
import { errorMessage } from "../errors/errorMessage";
import { projectFingerprint } from "../frame/applyRefresh";
import { unknownNetworkFailure, unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import { ProposalActions } from "../proposal/ProposalActions";
import { kChangedWhileChecking } from "./pressAction";
import { kToolCheckFailed } from "./requirementsCheck";
import { RuntimePanel } from "./RuntimePanel";
import {
  decisionUnavailableStatus,
  finishedStatus,
  kNoDecision,
  kNoDecisionAfterStep,
  kWaitForOtherWork,
  pressNotStartedStatus,
  repairNotRunStatus,
} from "./runtimeTexts";
import type { RuntimePanelProps } from "./runtimeTypes";

const cause = "https://kovra.example: certificate ของ server ไม่ผ่านการตรวจ · ตรวจ Kovra server ใน Tools → Setting";
const unsent = unsentNetworkFailure(cause);
const unknownLine = unknownNetworkText(cause);
// A request whose connection broke after it was written: it may have reached the service.
const brokenCause = "https://kovra.example: การเชื่อมต่อขาดก่อนได้คำตอบ · ตรวจ Kovra server ใน Tools → Setting";
const unanswered = unknownNetworkFailure(brokenCause);

// The native commands that send a request to the service; the source check and the card's question
// fail with the error record, the panel's other commands with the native line as plain text while
// nothing of their request left the desktop, and with the record once it may have.
const serviceBound: Record<string, unknown> = {
  check_saved_project: unsent,
  check_runtime_requirements: unsent.message,
  runtime_ui_decision: unsent.message,
  start_runtime: unsent.message,
  proposal_action_decision: unsent,
};

/**
 * From now on the press's next request to the service is answered (or, `unanswered`, written and
 * never answered), and then the service is lost: every later request, the card's question too, is
 * refused before it leaves (a certificate swapped, the front end killed).
 */
function loseServiceAfterNextRequest(first: "answered" | "unanswered" = "answered") {
  let lost = false;
  for (const [name, refusal] of Object.entries(serviceBound)) {
    const handler = bridge.handlers[name];
    const card = name === "proposal_action_decision";
    bridge.handlers[name] = (args) => {
      if (lost) return Promise.reject(refusal);
      if (card) return handler(args);
      lost = true;
      if (first === "answered") return handler(args);
      return Promise.reject(unanswered);
    };
  }
}

// The window around the panel: the frame's busy flags and project summary, and a chat that holds the
// latest answer's proposal card. The chat's turn (a repair's fix request) runs until the test ends it.
// The frame's summary follows the panel's snapshots, and a summary the test hands over (an Apply's).
type Chat = { turns: number; endTurn?: () => void; repairId?: string };

function Window(props: { chat: Chat; panel?: Partial<RuntimePanelProps> }) {
  const [runtimeBusy, setRuntimeBusy] = useState(false);
  const [chatBusy, setChatBusy] = useState(false);
  const [shown, setShown] = useState(props.panel?.project ?? project);
  const [given, setGiven] = useState(props.panel?.project);
  if (props.panel?.project !== given) {
    setGiven(props.panel?.project);
    setShown(props.panel?.project ?? project);
  }
  props.chat.endTurn = () => setChatBusy(false);
  return (
    <>
      <div id="composer-auto-runtime" />
      <div className="chat-card">
        <ProposalActions
          proposalId="proposal-1"
          projectId={project.id}
          disabled={chatBusy || runtimeBusy}
          runtimeBusy={runtimeBusy}
          dirtyPaths={[]}
          onApplying={() => {}}
          onApplied={() => {}}
        />
      </div>
      <RuntimePanel
        dirty={false}
        sourceEpoch={1}
        onFinished={() => {}}
        onShowOutput={() => {}}
        repairVerification={null}
        onRepairVerificationConsumed={() => {}}
        repairCancellation={null}
        {...props.panel}
        project={shown}
        onSnapshot={setShown}
        busyElsewhere={chatBusy}
        onBusy={setRuntimeBusy}
        onFixError={(_draft, _unused, options) => {
          props.chat.turns += 1;
          props.chat.repairId = options?.id;
          setChatBusy(true);
        }}
      />
    </>
  );
}

/** The files become `changed` while the press's source check runs, as a build by hand writes them. */
function writeDuringCheck(changed: typeof project) {
  const check = bridge.handlers.check_saved_project;
  bridge.handlers.check_saved_project = (args) => {
    bridge.handlers.rescan_project = () => changed;
    bridge.handlers.check_saved_project = check;
    return check(args);
  };
}

const panelText = () => document.querySelector(".runtime-panel")?.textContent ?? "";
const cardText = () => document.querySelector(".chat-card")?.textContent ?? "";
const cardError = () => document.querySelector(".chat-card .chat-error")?.textContent ?? null;
const opened = { ...project, sourceCheck: { status: "FAILED", diagnostics: [{ path: "app.py", line: 2, message: "invalid syntax" }] } };
const click = (name: string) => async () => {
  fireEvent.click(button(name));
};

describe("a press whose second request fails after its first was answered", () => {
  const chat: Chat = { turns: 0 };

  it.each<[string, Partial<RuntimePanelProps>, () => Promise<void>]>([
    ["Build", {}, click("Build")],
    ["Test", {}, click("Test")],
    ["Auto Build/Test/Run", {}, click("Auto Build/Test/Run")],
  ])("%s: the panel never says it was not sent, and no line of the press lands on the card", async (_name, panel, press) => {
    chat.turns = 0;
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    render(<Window chat={chat} panel={panel} />);
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(1));
    loseServiceAfterNextRequest();
    await press();
    await waitFor(() => expect(errorLine()).toBe(unknownLine));
    // Every request the press and the window's question sent has come back by now.
    await waitFor(() => expect(bridge.commands("proposal_action_decision").length).toBeGreaterThan(1));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(errorLine()).toBe(unknownLine);
    expect(panelText()).not.toContain(kNetworkNotSentText);
    // The card shows what its own question met, if it met anything, and nothing of the press.
    expect(cardText()).not.toContain(unknownLine);
    expect([null, errorMessage(unsent)]).toContain(cardError());
  });
});

// A press ends with its own answer (a syntax re-check's result, a repair handed to the chat); the
// decision the panel then asks by itself is refused before it leaves. That request is no part of the
// press: nothing calls its result unknown, no red line of it stands beside the press's result, and
// the press's own status stays, since the buttons stand as the press left them (a press asks again).
describe("a press that ended, then a decision the panel asked by itself that could not be sent", () => {
  const chat: Chat = { turns: 0 };

  it.each<[string, Partial<RuntimePanelProps>, () => Promise<void>, string]>([
    ["a syntax re-check", { project: opened as never }, click("ตรวจ syntax อีกครั้ง"), "ตรวจ syntax ของไฟล์ปัจจุบันแล้ว · ผ่าน"],
    [
      "a repair's fix request",
      {},
      async () => {
        // The source check finds the error: the panel hands its repair to the chat, whose turn ends.
        const check = bridge.handlers.check_saved_project;
        bridge.handlers.check_saved_project = (args) =>
          Promise.resolve(check(args)).then(() => ({ status: "FAILED", diagnostics: [{ path: "app.py", line: 2, message: "invalid syntax" }] }));
        fireEvent.click(button("Build"));
        await waitFor(() => expect(chat.turns).toBe(1));
        act(() => chat.endTurn!());
      },
      "พบปัญหาในโค้ด · แก้และ Apply ก่อนดำเนินการต่อ",
    ],
  ])("%s: the press's own status stands and nothing of the decision is said as the press's", async (_name, panel, press, status) => {
    chat.turns = 0;
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    render(<Window chat={chat} panel={panel} />);
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(1));
    loseServiceAfterNextRequest();
    const asked = bridge.commands("runtime_ui_decision").length;
    await press();
    // The decision asked once the press (and the chat's turn) ended was refused.
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(asked));
    await waitFor(() => expect(bridge.commands("proposal_action_decision").length).toBeGreaterThan(1));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    await act(async () => {});
    expect(statusLine()).toBe(status);
    // (The source check's alert, with the same class, stands apart from the error line.)
    expect(document.querySelector(".runtime-error")).toBeNull();
    expect(panelText()).not.toContain(kNetworkUnknownText);
    expect(cardText()).not.toContain(unknownLine);
  });
});

// The press's request went out and no answer came (its connection broke after it was written); the
// decision asked after the press is refused before it leaves. The press's own line stands: its
// request may have reached the service, so neither the line nor the status says nothing was sent.
describe("a press whose request reached the service unanswered", () => {
  const chat: Chat = { turns: 0 };

  // `decisions`: how many decisions the press and its end ask (a run asks one before it starts).
  it.each<{
    name: string;
    panel?: Partial<RuntimePanelProps>;
    unreachableAtFirst?: boolean;
    arm: () => void;
    press: () => Promise<void>;
    own: string;
    decisions: number;
  }>([
    {
      name: "a syntax re-check",
      panel: { project: opened as never },
      arm: () => loseServiceAfterNextRequest("unanswered"),
      press: click("ตรวจ syntax อีกครั้ง"),
      own: errorMessage(unanswered),
      decisions: 1,
    },
    {
      name: "a tool check while no decision could be had",
      unreachableAtFirst: true,
      arm: () => loseServiceAfterNextRequest("unanswered"),
      press: click("ตรวจเครื่องมือ"),
      own: errorMessage(unanswered),
      decisions: 1,
    },
    {
      name: "a Build whose run start got no answer",
      arm: () => {
        // The source check, the tool check and the decision are answered; the run's start is not.
        bridge.handlers.start_runtime = () => new Promise((_resolve, reject) => setTimeout(() => reject(unanswered), 0));
        const decide = bridge.handlers.runtime_ui_decision;
        let decisions = 0;
        bridge.handlers.runtime_ui_decision = (args) => (++decisions > 1 ? Promise.reject(unsent.message) : decide(args));
      },
      press: click("Build"),
      own: errorMessage(unanswered),
      decisions: 2,
    },
  ])("$name: its own line stays and nothing says not sent", async ({ panel, unreachableAtFirst, arm, press, own, decisions }) => {
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    if (unreachableAtFirst) bridge.handlers.runtime_ui_decision = () => Promise.reject(unsent.message);
    render(<Window chat={chat} panel={panel} />);
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    // Nothing was sent of the first decision: that is so, and the status says so until the press.
    if (unreachableAtFirst) await waitFor(() => expect(statusLine()).toBe(decisionUnavailableStatus(unsent.message)));
    arm();
    const asked = bridge.commands("runtime_ui_decision").length;
    await press();
    // The decision asked when the press ended was refused.
    await waitFor(() => expect(bridge.commands("runtime_ui_decision").length).toBe(asked + decisions));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    await act(async () => {});
    expect(errorLine()).toBe(own);
    expect(panelText()).not.toContain(kNetworkNotSentText);
  });
});

// A Build passes; Setting then stores another origin, which the service cannot be reached at. The
// decision asked of it is no part of the press: its request was not sent, and the status that spoke
// for the decision says so, without the figures of the Build beside it; no error line is of it.
it("says not sent of a decision asked of another connection after an answered press", async () => {
  const chat: Chat = { turns: 0 };
  bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
  const first = '["https://kovra.example",true]';
  const { rerender } = render(<Window chat={chat} panel={{ connection: first }} />);
  await waitFor(() => expect(button("Build").disabled).toBe(false));
  runSends([phase("running"), phase("finished")]);
  fireEvent.click(button("Build"));
  await waitFor(() => expect(statusLine()).toBe("พร้อม Build/Test/Run · 1.25 s · stdout 6 B / stderr 0 B"));
  await waitFor(() => expect(button("Build").disabled).toBe(false));
  bridge.handlers.runtime_ui_decision = () => Promise.reject(unsent.message);
  rerender(<Window chat={chat} panel={{ connection: '["https://other.example",true]' }} />);
  await waitFor(() => expect(statusLine()).toBe(decisionUnavailableStatus(unsent.message)));
  expect(errorLine()).toBe("");
});

describe("the next press after a failure", () => {
  const chat: Chat = { turns: 0 };
  const builds = () => bridge.commands("start_runtime").filter((args) => args.action === "build");

  it.each<[string, (service: { up: boolean }) => Promise<void>]>([
    [
      "the service could not be reached for its decision",
      async () => {
        render(<Window chat={chat} />);
        await waitFor(() => expect(statusLine()).toBe(decisionUnavailableStatus(unsent.message)));
        expect(errorLine()).toBe("");
      },
    ],
    [
      "the service stopped during a Build and started again",
      async (service) => {
        service.up = true;
        render(<Window chat={chat} />);
        await waitFor(() => expect(button("Build").disabled).toBe(false));
        bridge.handlers.start_runtime = () => {
          service.up = false;
          return Promise.reject(unsent.message);
        };
        fireEvent.click(button("Build"));
        await waitFor(() => expect(errorLine()).toBe(unknownLine));
      },
    ],
    [
      "the tool check could not reach the service",
      async (service) => {
        service.up = true;
        render(<Window chat={chat} />);
        await waitFor(() => expect(button("Build").disabled).toBe(false));
        bridge.handlers.check_runtime_requirements = () => {
          service.up = false;
          return Promise.reject(unsent.message);
        };
        fireEvent.click(button("Build"));
        await waitFor(() => expect(errorLine()).toBe(unknownLine));
      },
    ],
    [
      "files were written during the source check",
      async (service) => {
        service.up = true;
        render(<Window chat={chat} />);
        await waitFor(() => expect(button("Build").disabled).toBe(false));
        // A test run by hand wrote a file while the sources were checked.
        writeDuringCheck({ ...project, files: [...project.files, { path: "out.log" }] });
        fireEvent.click(button("Build"));
        await waitFor(() => expect(errorLine()).toBe(kChangedWhileChecking));
      },
    ],
  ])("%s: Build stays pressable and its press runs once the service answers", async (_name, fail) => {
    const service = { up: false };
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    bridge.handlers.runtime_ui_decision = () => (service.up ? decision() : Promise.reject(unsent.message));
    await fail(service);
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    const before = builds().length;
    // The service answers again; the next press is enough.
    service.up = true;
    bridge.handlers.check_runtime_requirements = () => ({ ready: true, project_kind: "PYTHON" });
    runSends([phase("running"), phase("finished")]);
    fireEvent.click(button("Build"));
    await waitFor(() => expect(builds()).toHaveLength(before + 1));
    await waitFor(() => expect(statusLine()).toMatch(/^พร้อม Build\/Test\/Run · /));
    expect(errorLine()).toBe("");
  });
});

// Something outside the window changed the project since the panel last looked (a build run by hand,
// a test that wrote caches, an edit in another editor); the next press starts from the files as they
// are then, asks the decision for them and runs. Only files written while its check runs give the
// press up, and then the chips and the Output say what is current.
describe("a change made before a press", () => {
  const chat: Chat = { turns: 0 };
  const builds = () => bridge.commands("start_runtime").filter((args) => args.action === "build");

  // A Build ran and passed on the files the panel knows; the service's decision says so of those
  // files only.
  async function built() {
    let builtOn = "";
    const files = () => JSON.stringify(bridge.handlers.rescan_project({}));
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    bridge.handlers.runtime_ui_decision = () =>
      decision({ steps: { build: builtOn === files() ? "success" : "idle", test: "idle", run: "idle" } });
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      [out("stdout", "built\n"), phase("finished")].forEach((message, index) =>
        channel.send({ runId: args.runId, sequence: index, stream: null, ...message }),
      );
      builtOn = files();
      return { status: "COMPLETED", exitCode: 0, elapsedMs: 1250, stdoutBytes: 6, stderrBytes: 0, encodingReplacements: 0 };
    };
    render(<Window chat={chat} />);
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    fireEvent.click(button("Build"));
    await waitFor(() => expect(chips().build).toBe("success"));
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(output()).toContain("built");
  }

  it.each<[string, typeof project]>([
    ["make wrote the program", { ...project, files: [...project.files, { path: "target/app" }] }],
    ["a test run wrote __pycache__", { ...project, files: [...project.files, { path: "__pycache__/app.cpython-311.pyc" }] }],
    ["another editor changed a source", { ...project, files: [{ path: "app.py", contentHash: "sha256:other" } as never] }],
  ])("%s: the next press asks the decision for the files as they are and runs", async (_name, changed) => {
    await built();
    const decisions = bridge.commands("runtime_ui_decision").length;
    bridge.handlers.rescan_project = () => changed;
    fireEvent.click(button("Build"));
    await waitFor(() => expect(builds()).toHaveLength(2));
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    expect(errorLine()).toBe("");
    // The decision the press started on was asked of the changed files (the watch had not looked).
    expect(bridge.commands("runtime_ui_decision").length).toBeGreaterThan(decisions + 1);
  });

  it("files written while the check runs: the press says so, the chips leave the old files' results, the Output stays", async () => {
    await built();
    writeDuringCheck({ ...project, files: [...project.files, { path: "target/app" }] });
    // The decision on the files found comes only when the test lets it: until then the panel speaks
    // of those files by itself.
    const decide = bridge.handlers.runtime_ui_decision;
    const held = gate();
    bridge.handlers.runtime_ui_decision = (args) => held.promise.then(() => decide(args));
    fireEvent.click(button("Build"));
    await waitFor(() => expect(errorLine()).toBe(kChangedWhileChecking));
    expect(builds()).toHaveLength(1);
    expect(chips()).toEqual({ build: "idle", test: "idle", run: "idle" });
    expect(output()).toContain("built");
    // The next press starts on the files found.
    held.resolve(undefined);
    await waitFor(() => expect(button("Build").disabled).toBe(false));
    fireEvent.click(button("Build"));
    await waitFor(() => expect(builds()).toHaveLength(2));
  });
});

// A press that does not start says so where it was made, with the reason: here no decision can be
// had for a project of more than 128 sources (the desktop refuses to describe it), so every press
// asks again and meets the same refusal.
describe("a press that cannot start", () => {
  const chat: Chat = { turns: 0 };
  const tooMany = "โปรเจกต์มาตรฐานเกิน 128 source files · ย้ายไฟล์ที่ไม่ได้ใช้ออกจากโปรเจกต์";

  it.each([
    ["Build", "Build"],
    ["Test", "Test"],
    ["Auto Build/Test/Run", "Auto Build/Test/Run"],
  ])("%s says it did not start and why", async (name, label) => {
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    bridge.handlers.runtime_ui_decision = () => Promise.reject(tooMany);
    render(<Window chat={chat} />);
    await waitFor(() => expect(statusLine()).toBe(decisionUnavailableStatus(tooMany)));
    const asked = bridge.commands("runtime_ui_decision").length;
    fireEvent.click(button(name));
    await waitFor(() => expect(statusLine()).toBe(pressNotStartedStatus(label, kNoDecision)));
    // One question per press: its end asks no more.
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(bridge.commands("runtime_ui_decision")).toHaveLength(asked + 1);
    expect(errorLine()).toBe(tooMany);
    expect(bridge.commands("check_saved_project")).toHaveLength(0);
  });
});

// Past the desktop's source limit the decision offers no step and says why; the tool check stays on,
// and its press answers: the check cannot describe the project either, and the panel says so with the
// limit's words, never a press that changes nothing.
it("a tool check past the source limit says it could not check, with the limit's words", async () => {
  const chat: Chat = { turns: 0 };
  const limit = "โปรเจกต์มาตรฐานเกิน 128 source files · พบ 129 ไฟล์ · ย้ายไฟล์ที่ไม่ได้ใช้ออกจากโปรเจกต์";
  bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
  bridge.handlers.runtime_ui_decision = () =>
    decision({
      actions: { build: false, test: false, run: false, pipeline: false, clear_output: true },
      built: false,
      message: limit,
      project_kind: "UNSUPPORTED",
    });
  bridge.handlers.check_runtime_requirements = () => Promise.reject(limit);
  render(<Window chat={chat} />);
  await waitFor(() => expect(statusLine()).toBe(limit));
  expect(button("ตรวจเครื่องมือ").disabled).toBe(false);
  fireEvent.click(button("ตรวจเครื่องมือ"));
  await waitFor(() => expect(statusLine()).toBe(kToolCheckFailed));
  expect(errorLine()).toBe(limit);
  expect(screen.queryByRole("dialog")).toBeNull();
});

// The requirements dialog's buttons stay on while a chat turn runs; a press there then says why it
// does nothing, and the install button does not read "installing" with nothing running.
describe("a press in the requirements dialog while other work runs", () => {
  const notInstalled = {
    ready: false,
    message: "Python dependencies ยังไม่พร้อม",
    action: "build",
    project_kind: "PYTHON",
    install_available: true,
    installation_guidance: { packages: [{ name: "flask", required_version: "==3.0.3" }], project_target: "target/kovra-python-venv" },
  };

  it.each([["ติดตั้ง dependencies อัตโนมัติ"], ["ตรวจอีกครั้ง"]])("%s says it waits for that work", async (name) => {
    bridge.handlers.check_runtime_requirements = () => notInstalled;
    const { rerender, props } = renderPanel();
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    fireEvent.click(button("ตรวจเครื่องมือ"));
    await screen.findByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    const checks = bridge.commands("check_runtime_requirements").length;
    rerender(<RuntimePanel {...props} busyElsewhere={true} />);
    fireEvent.click(screen.getByRole("button", { name }));
    const dialog = screen.getByRole("dialog", { name: "ยังเริ่มโปรเจกต์นี้ไม่ได้" });
    await waitFor(() => expect(within(dialog).getByRole("alert").textContent).toBe(kWaitForOtherWork));
    expect(within(dialog).queryByText("กำลังติดตั้ง dependencies…")).toBeNull();
    expect(bridge.commands("start_runtime")).toHaveLength(0);
    expect(bridge.commands("check_runtime_requirements")).toHaveLength(checks);
  });
});

// The step ran to its end; the decision asked after it could not be had. The step's own result stands
// on its chip and in the status, with the decision's failure beside it.
describe("a step whose decision afterwards failed", () => {
  const chat: Chat = { turns: 0 };

  it.each<[string, string, number, string]>([
    ["a Build that passed", "Build", 0, "success"],
    ["a Build that failed", "Build", 2, "error"],
    ["a Run that passed", "Run", 0, "success"],
  ])("%s keeps its own result", async (_name, name, exitCode, state) => {
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    bridge.handlers.runtime_ui_decision = () => decision({ built: false });
    const result = { status: "COMPLETED", exitCode, elapsedMs: 1250, stdoutBytes: 6, stderrBytes: 0, encodingReplacements: 0 };
    bridge.handlers.start_runtime = (args) => {
      const channel = bridge.channel(args);
      [out("stdout", "ok\n"), phase("finished")].forEach((message, index) =>
        channel.send({ runId: args.runId, sequence: index, stream: null, ...message }),
      );
      // The service is lost once the step has started.
      bridge.handlers.runtime_ui_decision = () => Promise.reject(unsent.message);
      return result;
    };
    render(<Window chat={chat} />);
    await waitFor(() => expect(button(name).disabled).toBe(false));
    fireEvent.click(button(name));
    const step = name.toLowerCase();
    await waitFor(() => expect(errorLine()).toBe(unknownLine));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(chips()[step]).toBe(state);
    expect(statusLine()).toBe(`${finishedStatus(result as never, step)} · ${kNoDecisionAfterStep} · 1.25 s · stdout 6 B / stderr 0 B`);
    expect(panelText()).not.toContain("Runtime ไม่สำเร็จ");
  });
});

// A repair the panel asked for is applied; the decision asked after the Apply cannot be had. The
// repair's step did not run: the status says so and which press starts it.
it("a repair's Apply whose following decision failed says the step did not run and how to start it", async () => {
  const chat: Chat = { turns: 0 };
  bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
  bridge.handlers.check_saved_project = () => ({ status: "FAILED", diagnostics: [{ path: "app.py", line: 2, message: "invalid syntax" }] });
  const view = render(<Window chat={chat} />);
  await waitFor(() => expect(button("Test").disabled).toBe(false));
  // The source check finds the error; the panel hands the repair to the chat, whose turn ends.
  fireEvent.click(button("Test"));
  await waitFor(() => expect(chat.turns).toBe(1));
  act(() => chat.endTurn!());
  await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
  // The repair is applied and passes its check; the service is lost before the decision that follows.
  bridge.handlers.runtime_ui_decision = () => Promise.reject(unsent.message);
  const repaired = { ...project, files: [{ path: "app.py", contentHash: "sha256:repaired" } as never] };
  bridge.handlers.rescan_project = () => repaired;
  const verification = {
    id: "verification-1",
    projectId: project.id,
    fingerprint: projectFingerprint(repaired),
    repairRequestId: chat.repairId ?? null,
    sourceCheck: { status: "PASSED", diagnostics: [] },
  };
  view.rerender(<Window chat={chat} panel={{ project: repaired, sourceEpoch: 2, repairVerification: verification }} />);
  await waitFor(() => expect(statusLine()).toBe(repairNotRunStatus("Test")));
  expect(bridge.commands("start_runtime")).toHaveLength(0);
  expect(errorLine()).toContain(cause);
});
