// The runtime panel over the fake native side: a small project, a decision that offers everything,
// a run that sends numbered messages, and the readings of what the panel shows, shared by the panel's
// component tests. Importing it installs the fake bridge and the default answers before each test.
import { bridge } from "./installFakeBridge";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, vi } from "vitest";
import { RuntimePanel, type RuntimePanelProps } from "../runtime/RuntimePanel";
import type { RuntimeDecision } from "../runtime/runtimeTypes";

export { bridge };

export const project = { id: "project-1", name: "demo", root: "/home/u/demo", files: [{ path: "app.py" }], scanLimited: false };
export const print = JSON.stringify([project.id, project.files]);

export const decision = (more: Partial<RuntimeDecision> = {}): RuntimeDecision => ({
  actions: { build: true, test: true, run: true, pipeline: true, clear_output: true },
  built: true,
  message: "พร้อม Build/Test/Run",
  steps: { build: "idle", test: "idle", run: "idle" },
  project_kind: "PYTHON",
  repair_required: false,
  fix_error: { available: false },
  ...more,
});

export const completed = { status: "COMPLETED", exitCode: 0, elapsedMs: 1250, stdoutBytes: 6, stderrBytes: 0, encodingReplacements: 0 };

export type Message = { kind: string; stream?: string | null; text: string; url?: string };
export const out = (stream: string, text: string): Message => ({ kind: "output", stream, text });
export const phase = (text: string): Message => ({ kind: "phase", text });

/** A start_runtime that sends these messages, numbered, on the run's channel and then answers. */
export function runSends(messages: Message[], reply: unknown = completed) {
  bridge.handlers.start_runtime = (args) => {
    const channel = bridge.channel(args);
    messages.forEach((message, index) => channel.send({ runId: args.runId, sequence: index, stream: null, ...message }));
    return reply;
  };
}

export function renderPanel(props: Partial<RuntimePanelProps> = {}) {
  const all: RuntimePanelProps = {
    project,
    dirty: false,
    sourceEpoch: 1,
    onSnapshot: vi.fn(),
    busyElsewhere: false,
    onBusy: vi.fn(),
    onFinished: vi.fn(),
    onShowOutput: vi.fn(),
    onFixError: vi.fn(),
    repairVerification: null,
    onRepairVerificationConsumed: vi.fn(),
    repairCancellation: null,
    ...props,
  };
  return { ...render(<RuntimePanel {...all} />), props: all };
}

export const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
export const output = () => (screen.getByLabelText("Runtime stdout และ stderr") as HTMLTextAreaElement).value;
export const statusLine = () => document.querySelector(".runtime-status")!.textContent;
export const chips = () =>
  Object.fromEntries([...document.querySelectorAll(".runtime-step")].map((chip) => [chip.getAttribute("data-step"), chip.getAttribute("data-state")]));
export const errorLine = () => document.querySelector(".runtime-panel .chat-error")?.textContent ?? "";
export const stepBesideError = () => document.querySelector(".runtime-panel .runtime-error-step")?.textContent ?? "";

export async function ready(props: Partial<RuntimePanelProps> = {}) {
  const view = renderPanel(props);
  await waitFor(() => expect(button("Test").disabled).toBe(false));
  return view;
}

beforeEach(() => {
  bridge.reset();
  bridge.handlers.rescan_project = () => project;
  bridge.handlers.runtime_ui_decision = () => decision();
  bridge.handlers.check_saved_project = () => ({ status: "PASSED", diagnostics: [] });
  bridge.handlers.check_runtime_requirements = () => ({ ready: true, project_kind: "PYTHON" });
  bridge.handlers.reset_runtime_session = () => null;
  bridge.handlers.stop_runtime = () => null;
});
afterEach(() => cleanup());
