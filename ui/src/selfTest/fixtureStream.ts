// The page side of a fixture stream: the native side plays a scripted stream on a command channel
// (`stream_fixture`), a stream view model takes it exactly as it takes a service answer, and a small
// painter shows it, so the self-tests check ordering, reassembly, painting and cancelling end to end.

import { Channel, invoke, type IpcTransport } from "../bridge";
import { frameClock } from "../chat/frameClock";
import { StreamViewModel } from "../chat/streamViewModel";
import type { FrameClock, StreamMessage, StreamSnapshot } from "../chat/streamTypes";

/** The reply of `stream_fixture`. */
export interface FixtureSummary {
  terminal: string;
  chunks: number;
  totalMs: number;
  maxTextGapMs: number;
}

export interface FixtureStreamResult {
  snapshot: StreamSnapshot;
  /** Null when `stream_fixture` failed or was never called. */
  host: FixtureSummary | null;
}

/** The native fixture's sample: delta k carries a quarter of it, the cut falling inside the emoji. */
export const kFixtureSample = "ภาษาไทย 👩🏽‍💻\n  Rust";

/** How long a stream that the native side ended without a final message may stay open. */
const kSettleMs = 1_000;

/**
 * Plays one fixture stream through a stream view model. The "cancel" scenario is cancelled on its
 * first delta; a signal that is already aborted settles the model as cancelled without any native
 * call.
 */
export async function runFixtureStream(
  streamId: string,
  scenario: string,
  onPaint: (snapshot: StreamSnapshot) => void,
  signal?: AbortSignal,
  transport?: IpcTransport,
  clock: FrameClock = frameClock,
): Promise<FixtureStreamResult> {
  let settle: (snapshot: StreamSnapshot) => void = () => {};
  const settled = new Promise<StreamSnapshot>((resolve) => {
    settle = resolve;
  });
  let done = false;
  const model = new StreamViewModel(streamId, clock, (snapshot) => {
    onPaint(snapshot);
    if (!done && snapshot.phase !== "streaming") {
      done = true;
      settle(snapshot);
    }
  });
  let cancelSent = false;
  const cancelAction = () => {
    model.cancel();
    if (cancelSent) return;
    cancelSent = true;
    invoke("cancel_stream", { streamId }, transport).catch(() => {});
  };
  if (signal?.aborted) {
    model.cancel();
    const snapshot = await settled;
    model.dispose();
    return { snapshot, host: null };
  }
  signal?.addEventListener("abort", cancelAction, { once: true });

  const channel = new Channel<StreamMessage>(transport);
  channel.onmessage = (message) => {
    model.receive(message);
    if (scenario === "cancel" && message.event === "delta") cancelAction();
  };
  let host: FixtureSummary | null = null;
  try {
    host = await invoke<FixtureSummary>("stream_fixture", { streamId, scenario, onEvent: channel }, transport);
  } catch {
    model.disconnect();
  }
  const timer = done ? null : setTimeout(() => model.disconnect(), kSettleMs);
  const snapshot = await settled;
  if (timer !== null) clearTimeout(timer);
  signal?.removeEventListener("abort", cancelAction);
  channel.onmessage = () => {};
  model.dispose();
  return { snapshot, host };
}

/** A paint function that appends only the new part of each snapshot's text to one text node. */
export function streamPainter(element: HTMLElement): (snapshot: StreamSnapshot) => void {
  const node = element.ownerDocument.createTextNode("");
  element.replaceChildren(node);
  let painted = 0;
  return (snapshot) => {
    node.appendData(snapshot.text.slice(painted));
    painted = snapshot.text.length;
    element.dataset.streamPhase = snapshot.phase;
    element.setAttribute("aria-busy", snapshot.phase === "streaming" ? "true" : "false");
  };
}
