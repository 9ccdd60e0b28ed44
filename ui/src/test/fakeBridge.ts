// A stand-in for the native side in component tests. Installed on the global object before the page's
// modules load, so the page believes it runs in the desktop. Commands answer through a handler table;
// a name without a handler is refused the way the shell refuses an unknown command.

import type { IpcTransport } from "../bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

/** A promise with its resolve and reject at hand, for answers a test releases by itself. */
export interface Gate<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function gate<T = unknown>(): Gate<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBridge implements IpcTransport {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  private listeners = new Map<string, Set<(event: { event: string; payload: unknown }) => void>>();
  private callbacks = new Map<number, (message: unknown) => void>();
  private nextId = 1;

  reset(): void {
    this.calls = [];
    this.handlers = {};
    this.listeners.clear();
    this.callbacks.clear();
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    // What crosses the bridge is JSON text, so the record holds the serialised form.
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  callback(fn: (message: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }

  dropCallback(id: number): void {
    this.callbacks.delete(id);
  }

  /** Sends a message at a position on the channel a command received as an argument. */
  send(channel: unknown, index: number, message: unknown): void {
    const { __kovraChannel: id } = JSON.parse(JSON.stringify(channel)) as { __kovraChannel: number };
    this.callbacks.get(id)?.({ index, message });
  }

  listen(event: string, fn: (event: { event: string; payload: unknown }) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  }

  emit(event: string, payload: unknown = null): void {
    for (const fn of this.listeners.get(event) ?? []) fn({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  commands(name: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === name).map((call) => call.args);
  }
}
