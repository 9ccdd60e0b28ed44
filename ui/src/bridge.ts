// The page's only road to the native side: named commands, per-call ordered channels and window
// events. The native shell injects a small transport object (`__KOVRA_IPC__`) before any page
// script runs; everything here is built on top of it so the rest of the front end never sees it.

import { argumentFailureText } from "./errors/argumentFailure";

/** The transport the native shell installs on the page's global object. */
export interface IpcTransport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a function the native side may call by id; returns the id. */
  callback(fn: (message: unknown) => void): number;
  dropCallback(id: number): void;
  /** Adds an event listener; returns a function that removes it. */
  listen(event: string, fn: (event: { event: string; payload: unknown }) => void): () => void;
}

const kTransportName = "__KOVRA_IPC__";

function globalTransport(): IpcTransport | undefined {
  return (globalThis as Record<string, unknown>)[kTransportName] as IpcTransport | undefined;
}

function requireTransport(): IpcTransport {
  const transport = globalTransport();
  if (!transport) throw new Error("คำสั่งนี้ใช้ได้ในแอป Desktop เท่านั้น");
  return transport;
}

/** True inside the desktop window, false in an ordinary browser (Browser preview). */
export const isDesktop: boolean = globalTransport() !== undefined;

/** The shared error record of the commands that reach the Kovra service. */
export interface ApiError {
  status: number | null;
  code: string;
  message: string;
  outcome: string;
  body: unknown;
}

export function isApiError(value: unknown): value is ApiError {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === "string" && typeof v.message === "string" && typeof v.outcome === "string";
}

/** What the native side puts on a channel: one message at a position, or the end marker. */
type RawChannelMessage = { index: number; message: unknown } | { index: number; end: true };

/**
 * An ordered channel for one call. Messages are handed to `onmessage` strictly by position from 0,
 * each exactly once; an early message waits until everything before it has arrived. The end marker
 * carries the position after the last message and closes the channel once all of them are delivered.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private next = 0;
  private readonly held = new Map<number, T>();
  private endAt: number | null = null;
  private closedFlag = false;
  private readonly transport: IpcTransport;

  constructor(transport: IpcTransport = requireTransport()) {
    this.transport = transport;
    this.id = transport.callback((raw) => this.receive(raw as RawChannelMessage));
  }

  get closed(): boolean {
    return this.closedFlag;
  }

  private receive(raw: RawChannelMessage): void {
    if (this.closedFlag || typeof raw !== "object" || raw === null) return;
    if (!Number.isSafeInteger(raw.index) || raw.index < this.next) return;
    if ("end" in raw) {
      this.endAt = raw.index;
    } else if (!this.held.has(raw.index)) {
      this.held.set(raw.index, raw.message as T);
    }
    while (this.held.has(this.next)) {
      const message = this.held.get(this.next) as T;
      this.held.delete(this.next);
      this.next += 1;
      this.onmessage(message);
    }
    if (this.endAt !== null && this.next >= this.endAt) this.close();
  }

  private close(): void {
    this.closedFlag = true;
    this.held.clear();
    this.transport.dropCallback(this.id);
  }

  /** How a channel travels inside a command's arguments. */
  toJSON(): { __kovraChannel: number } {
    return { __kovraChannel: this.id };
  }
}

/** Calls a named command; resolves with its JSON result, rejects with its failure unchanged. */
export function invoke<T>(
  cmd: string,
  args: Record<string, unknown> = {},
  transport: IpcTransport = requireTransport(),
): Promise<T> {
  return transport.invoke(cmd, args) as Promise<T>;
}

export type EventHandler<P> = (event: { event: string; payload: P }) => void;

/** Subscribes to a window event; resolves to the function that ends the subscription. */
export async function subscribe<P>(
  event: string,
  handler: EventHandler<P>,
  transport: IpcTransport = requireTransport(),
): Promise<() => void> {
  return transport.listen(event, handler as EventHandler<unknown>);
}

export interface AppInfo {
  name: string;
  version: string;
  host: string;
  aiConnected: boolean;
  smokeCheck?: boolean;
  apiSmoke?: boolean;
  healthSmoke?: boolean;
  runtimeSmoke?: boolean;
  runtimeCase?: string | null;
  soakSeconds?: number | null;
}

export const browserPreviewInfo: AppInfo = {
  name: "Kovra Desktop",
  version: "0.4.17",
  host: "Browser preview",
  aiConnected: false,
};

export function getAppInfo(transport: IpcTransport | undefined = globalTransport()): Promise<AppInfo> {
  if (!transport) return Promise.resolve({ ...browserPreviewInfo });
  return invoke<AppInfo>("app_info", {}, transport);
}

/** The error a service-bound call rejects with once it was aborted. */
export function cancellationError(): DOMException {
  return new DOMException("ยกเลิกแล้ว", "AbortError");
}

export interface ServiceCallOptions<M> {
  signal?: AbortSignal;
  /** Installs a channel as `onEvent` and hands its messages to this handler while the call runs. */
  onMessage?: (message: M) => void;
  /** Called before the cancel request goes out (stream view models stop themselves first). */
  beforeCancel?: () => void;
  /** Reject with the cancellation error when the signal fired before the result arrived. */
  dropResultAfterAbort: boolean;
  /** Draws the request id; a fresh version-4 UUID unless a test supplies one. */
  newRequestId?: () => string;
}

/**
 * The pattern of every call that reaches the Kovra service or the question provider, and of the
 * editor's save: a fresh request id, exactly one `cancel_api_request` when the caller aborts during
 * the call, no retry.
 */
export async function serviceCall<T, M = unknown>(
  cmd: string,
  args: Record<string, unknown>,
  options: ServiceCallOptions<M>,
  transport: IpcTransport = requireTransport(),
): Promise<T> {
  const { signal } = options;
  if (signal?.aborted) throw cancellationError();
  const requestId = (options.newRequestId ?? (() => crypto.randomUUID()))();
  const onAbort = () => {
    options.beforeCancel?.();
    transport.invoke("cancel_api_request", { requestId }).catch(() => {});
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  let channel: Channel<M> | undefined;
  const callArgs: Record<string, unknown> = { ...args, requestId };
  if (options.onMessage) {
    channel = new Channel<M>(transport);
    channel.onmessage = options.onMessage;
    callArgs.onEvent = channel;
  }
  try {
    const result = (await transport.invoke(cmd, callArgs)) as T;
    if (options.dropResultAfterAbort && signal?.aborted) throw cancellationError();
    return result;
  } finally {
    signal?.removeEventListener("abort", onAbort);
    if (channel) channel.onmessage = () => {};
  }
}

// Project wrappers used by the application frame.
export const openProject = () => invoke<unknown>("open_project");
export const rescanProject = () => invoke<unknown>("rescan_project");
export const readProjectFile = (projectId: string, path: string) =>
  invoke<unknown>("read_project_file", { projectId, path });
/**
 * The editor's save, cancelled the way an Apply is: the save may wait for another window's write into
 * the project, and aborting `signal` ends that wait. Its answer comes even after an abort, since it
 * tells whether the file was written.
 */
export const saveProjectFile = (
  projectId: string,
  path: string,
  expectedHash: string,
  content: string,
  signal?: AbortSignal,
) =>
  serviceCall<unknown>(
    "save_project_file",
    { projectId, path, expectedHash, content },
    { signal, dropResultAfterAbort: false },
  );
export const exportRawProject = (projectId: string) => invoke<unknown>("export_raw_project", { projectId });
export const importRawProject = () => invoke<unknown>("import_raw_project");

/** The one line of text a failure shows, whichever shape it arrived in. */
export function failureText(error: unknown): string {
  if (typeof error === "string") return argumentFailureText(error) ?? error;
  if (isApiError(error)) return error.message;
  if (error instanceof Error) return error.message;
  return String(error);
}
