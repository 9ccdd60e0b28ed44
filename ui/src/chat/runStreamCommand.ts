// The one way the page runs a streamed command: a fresh request id that is also the stream's id, a
// view model fed in order, one cancel on abort, the final "complete" after the result, and the body
// once everything received has been shown.

import type { IpcTransport } from "../bridge";
import type { FrameClock, StreamCallbacks } from "./streamTypes";

export interface StreamRunOptions {
  /** The bridge's transport; the page's own when absent. */
  transport?: IpcTransport;
  /** The page clock; the display-frame clock when absent. */
  clock?: FrameClock;
  /** Draws the request id; a fresh version-4 UUID when absent. */
  newRequestId?: () => string;
}

export async function runStreamCommand(
  command: string,
  args: Record<string, unknown>,
  signal: AbortSignal | undefined,
  callbacks: StreamCallbacks,
  paced = true,
  options: StreamRunOptions = {},
): Promise<unknown> {
  void command;
  void args;
  void signal;
  void callbacks;
  void paced;
  void options;
  throw new Error("Stream ไม่ครบ");
}
