// The one way the page runs a streamed command: a fresh request id that is also the stream's id, a
// view model fed in order, one cancel on abort or on a broken stream, the final "complete" after the
// result, and the body once everything received has been shown.

import { cancellationError, Channel, invoke, type IpcTransport } from "../bridge";
import { frameClock } from "./frameClock";
import { StreamPresenter } from "./streamPresenter";
import { StreamViewModel } from "./streamViewModel";
import {
  kStreamIncomplete,
  type FrameClock,
  type ProgressEvent,
  type StreamCallbacks,
  type StreamMessage,
  type StreamModel,
  type StreamSnapshot,
} from "./streamTypes";

export interface StreamRunOptions {
  /** The bridge's transport; the page's own when absent. */
  transport?: IpcTransport;
  /** The page clock; the display-frame clock when absent. */
  clock?: FrameClock;
  /** Draws the request id; a fresh version-4 UUID when absent. */
  newRequestId?: () => string;
}

function messageRecord(message: unknown): Record<string, unknown> | null {
  return typeof message === "object" && message !== null ? (message as Record<string, unknown>) : null;
}

export async function runStreamCommand(
  command: string,
  args: Record<string, unknown>,
  signal: AbortSignal | undefined,
  callbacks: StreamCallbacks,
  paced = true,
  options: StreamRunOptions = {},
): Promise<unknown> {
  if (signal?.aborted) throw cancellationError();
  const { transport } = options;
  const clock = options.clock ?? frameClock;
  const requestId = (options.newRequestId ?? (() => crypto.randomUUID()))();
  const channel = new Channel<unknown>(transport);

  let shownLength = 0;
  let settleFinished!: (snapshot: StreamSnapshot) => void;
  const finished = new Promise<StreamSnapshot>((resolve) => (settleFinished = resolve));
  const paint = (snapshot: StreamSnapshot) => {
    if (snapshot.text.length > shownLength) {
      const piece = snapshot.text.slice(shownLength);
      shownLength = snapshot.text.length;
      callbacks.onDelta?.(piece);
    }
    if (snapshot.phase !== "streaming") settleFinished(snapshot);
  };
  const model: StreamModel = paced
    ? new StreamPresenter(requestId, clock, paint)
    : new StreamViewModel(requestId, clock, paint);

  let cancelled = false;
  let failure: string | null = null;
  const cancelStep = () => {
    if (cancelled) return;
    cancelled = true;
    model.cancel();
    Promise.resolve()
      .then(() => invoke("cancel_api_request", { requestId }, transport))
      .catch(() => {});
  };
  signal?.addEventListener("abort", cancelStep, { once: true });

  let nextSequence = 0;
  channel.onmessage = (raw) => {
    const message = messageRecord(raw);
    if (cancelled || !message) return;
    if (message.event === "progress") {
      callbacks.onProgress?.(message as unknown as ProgressEvent);
      return;
    }
    if (message.event === "started") {
      callbacks.onStarted?.(message as unknown as StreamMessage);
      return;
    }
    if (typeof message.sequence === "number") nextSequence = message.sequence + 1;
    model.receive(message as unknown as StreamMessage);
    const after = model.snapshot();
    if (after.phase === "failed") {
      failure = after.error;
      cancelStep();
    }
  };

  const aborted = () => cancelled || signal?.aborted === true;
  try {
    try {
      const result = messageRecord(await invoke(command, { ...args, requestId, onEvent: channel }, transport));
      const body = result?.body;
      if (failure !== null) throw new Error(failure);
      if (aborted()) throw cancellationError();
      const network = result?.timing;
      callbacks.onReceipt?.(body);
      callbacks.onTiming?.({ network, render: model.snapshot().metrics, presentationPending: paced }, body);
      if (paced) callbacks.onDraining?.();
      model.receive({ streamId: requestId, sequence: nextSequence, event: "complete" });
      const final = await finished;
      if (aborted()) throw cancellationError();
      if (final.phase !== "completed") throw new Error(final.error ?? kStreamIncomplete);
      callbacks.onTiming?.({ network, render: final.metrics }, body);
      return body;
    } catch (error) {
      model.disconnect();
      await finished;
      throw error;
    }
  } finally {
    signal?.removeEventListener("abort", cancelStep);
    channel.onmessage = () => {};
    model.dispose();
  }
}

/** The question probe's stream: `probe_question` with the question and the protocol choice. */
export function probeQuestionStream(
  question: string,
  signal: AbortSignal | undefined,
  callbacks: StreamCallbacks,
  protocol: "auto" | "http1" = "auto",
  paced = true,
  options: StreamRunOptions = {},
): Promise<unknown> {
  return runStreamCommand("probe_question", { question, protocol }, signal, callbacks, paced, options);
}
