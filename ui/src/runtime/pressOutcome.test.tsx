// @vitest-environment jsdom
// A press of the runtime panel is one unit, however many requests it sends: only a press none of
// whose requests reached the service says that nothing was sent, its errors stay in the panel, and
// the chat's proposal card beside it (which asks its own question whenever the window's work
// changes) shows nothing of it. And no failure leaves the steps off: the next press asks again.
import { bridge, button, decision, errorLine, phase, project, runSends, statusLine } from "../test/runtimePanelHarness";
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { kNetworkNotSentText } from "../errors/answeredPress";
import { unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import { ProposalActions } from "../proposal/ProposalActions";
import { RuntimePanel } from "./RuntimePanel";
import { decisionUnavailableStatus } from "./runtimeTexts";
import type { RuntimePanelProps } from "./runtimeTypes";

const cause = "https://kovra.example: certificate ของ server ไม่ผ่านการตรวจ · ตรวจ Kovra server ใน Tools → Setting";
const unsent = unsentNetworkFailure(cause);
const unknownLine = unknownNetworkText(cause);

// The native commands that send a request to the service; the source check and the card's question
// fail with the error record, the panel's other commands with the native line as plain text.
const serviceBound: Record<string, unknown> = {
  check_saved_project: unsent,
  check_runtime_requirements: unsent.message,
  runtime_ui_decision: unsent.message,
  start_runtime: unsent.message,
  proposal_action_decision: unsent,
};

/**
 * From now on the service answers one more request and then no other: the certificate behind the
 * origin is swapped after the press's first request was answered.
 */
function swapAfterFirstAnswer() {
  let answered = false;
  for (const [name, failure] of Object.entries(serviceBound)) {
    const handler = bridge.handlers[name];
    bridge.handlers[name] = (args) => {
      if (answered) return Promise.reject(failure);
      answered = true;
      return handler(args);
    };
  }
}

// The window around the panel: the frame's busy flags and project summary, and a chat that holds the
// latest answer's proposal card. The chat's turn (a repair's fix request) runs until the test ends it.
type Chat = { turns: number; endTurn?: () => void };

function Window(props: { chat: Chat; panel?: Partial<RuntimePanelProps> }) {
  const [runtimeBusy, setRuntimeBusy] = useState(false);
  const [chatBusy, setChatBusy] = useState(false);
  const [shown, setShown] = useState(props.panel?.project ?? project);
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
        onFixError={() => {
          props.chat.turns += 1;
          setChatBusy(true);
        }}
      />
    </>
  );
}

const panelText = () => document.querySelector(".runtime-panel")?.textContent ?? "";
const cardText = () => document.querySelector(".chat-card")?.textContent ?? "";

describe("a press whose second request fails after its first was answered", () => {
  const opened = { ...project, sourceCheck: { status: "FAILED", diagnostics: [{ path: "app.py", line: 2, message: "invalid syntax" }] } };
  const chat: Chat = { turns: 0 };

  const click = (name: string) => async () => {
    fireEvent.click(button(name));
  };

  it.each<[string, Partial<RuntimePanelProps>, () => Promise<void>]>([
    ["Build", {}, click("Build")],
    ["Test", {}, click("Test")],
    ["Auto Build/Test/Run", {}, click("Auto Build/Test/Run")],
    ["a syntax re-check", { project: opened as never }, click("ตรวจ syntax อีกครั้ง")],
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
    ],
  ])("%s: the panel never says it was not sent, and the proposal card is unchanged", async (_name, panel, press) => {
    chat.turns = 0;
    bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
    render(<Window chat={chat} panel={panel} />);
    await waitFor(() => expect(button("Test").disabled).toBe(false));
    await waitFor(() => expect(bridge.commands("proposal_action_decision")).toHaveLength(1));
    const card = cardText();
    swapAfterFirstAnswer();
    await press();
    await waitFor(() => expect(errorLine()).toBe(unknownLine));
    // Every request the press and the window's question sent has come back by now.
    await waitFor(() => expect(bridge.commands("proposal_action_decision").length).toBeGreaterThan(1));
    await waitFor(() => expect(button("ตรวจเครื่องมือ").disabled).toBe(false));
    expect(errorLine()).toBe(unknownLine);
    expect(panelText()).not.toContain(kNetworkNotSentText);
    expect(cardText()).toBe(card);
    expect(document.querySelector(".chat-card .chat-error")).toBeNull();
  });
});

// The press ends; Setting then stores another origin, which the service cannot be reached at. The
// decision asked of it is no part of the press: its request was not sent, and the panel says so.
it("says not sent of a decision asked of another connection after an answered press", async () => {
  const chat: Chat = { turns: 0 };
  bridge.handlers.proposal_action_decision = () => ({ command: "WAIT_FOR_USER" });
  const first = '["https://kovra.example",true]';
  const { rerender } = render(<Window chat={chat} panel={{ connection: first }} />);
  await waitFor(() => expect(button("Build").disabled).toBe(false));
  bridge.handlers.check_runtime_requirements = () => Promise.reject(unsent.message);
  fireEvent.click(button("Build"));
  await waitFor(() => expect(errorLine()).toBe(unknownLine));
  await waitFor(() => expect(button("Build").disabled).toBe(false));
  bridge.handlers.runtime_ui_decision = () => Promise.reject(unsent.message);
  rerender(<Window chat={chat} panel={{ connection: '["https://other.example",true]' }} />);
  await waitFor(() => expect(errorLine()).toBe(unsent.message));
});

describe("the next press after a failure", () => {
  const chat: Chat = { turns: 0 };
  const builds = () => bridge.commands("start_runtime").filter((args) => args.action === "build");

  it.each<[string, (service: { up: boolean }) => Promise<void>]>([
    [
      "the service could not be reached for its decision",
      async () => {
        render(<Window chat={chat} />);
        await waitFor(() => expect(errorLine()).toBe(unsent.message));
        expect(statusLine()).toBe(decisionUnavailableStatus(unsent.message));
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
        bridge.handlers.rescan_project = () => ({ ...project, files: [...project.files, { path: "out.log" }] });
        fireEvent.click(button("Build"));
        await waitFor(() => expect(errorLine()).toBe("ไฟล์เปลี่ยนระหว่างตรวจโค้ด กรุณาเริ่มใหม่"));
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
