// One Build/Test/Run through `start_runtime`: the run's messages arrive on an ordered channel and
// are checked here (same run id, consecutive sequence numbers from 0, nothing after "finished"),
// so a result can only confirm a build or test when every message came, in order, before the end.

import { Channel, invoke } from "../bridge";
import type { RunAction, RunOutcome, RunOutputEvent, RunResult } from "./runtimeTypes";

export const kOutputOrderInvalid = "RUNTIME_OUTPUT_ORDER_INVALID";
// How long the final phase may lag behind `start_runtime`'s reply before the output counts as cut.
const kFinalPhaseWaitMs = 2000;

export interface RunRequest {
  runId: string;
  projectId: string;
  action: RunAction;
  /** The program's arguments and picked input; the panel passes none (only the self-test does). */
  args?: string[];
  inputId?: string | null;
  pipeline: boolean;
  install: boolean;
  onMessage: (message: RunOutputEvent) => void;
  onOrderError: () => void;
}

export async function runProject(request: RunRequest): Promise<RunOutcome> {
  const channel = new Channel<RunOutputEvent>();
  let expected = 0;
  let finished = false;
  let error: string | null = null;
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  channel.onmessage = (message) => {
    if (error !== null) return;
    const sequence = message?.sequence;
    if (finished || message?.runId !== request.runId || !Number.isSafeInteger(sequence) || sequence !== expected) {
      error = kOutputOrderInvalid;
      release();
      invoke("stop_runtime", { runId: request.runId }).catch(() => {});
      request.onOrderError();
      return;
    }
    expected += 1;
    request.onMessage(message);
    if (message.kind === "phase" && message.text === "finished") {
      finished = true;
      release();
    }
  };
  try {
    const reply = await invoke<RunResult>("start_runtime", {
      runId: request.runId,
      projectId: request.projectId,
      action: request.action,
      args: request.args ?? [],
      inputId: request.inputId ?? null,
      pipeline: request.pipeline,
      installDependencies: request.install,
      onEvent: channel,
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([released, new Promise<void>((resolve) => (timer = setTimeout(resolve, kFinalPhaseWaitMs)))]);
    clearTimeout(timer);
    return { ...reply, outputComplete: finished && error === null, outputError: error };
  } finally {
    channel.onmessage = () => {};
  }
}
