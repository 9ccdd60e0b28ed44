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
  private nextId = 1;
  private channels = new Map<number, (message: unknown) => void>();

  reset(): void {
    this.calls = [];
    this.handlers = {};
    this.listeners.clear();
    this.channels.clear();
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
    this.channels.set(id, fn);
    return id;
  }

  dropCallback(id: number): void {
    this.channels.delete(id);
  }

  /**
   * A sender for the channel a command received as `onEvent`: each call delivers one message at the
   * next position, as the shell does; `end` sends the end marker after the last one.
   */
  channel(args: Record<string, unknown>): { send: (message: unknown) => void; end: () => void } {
    const id = (args.onEvent as { id: number } | undefined)?.id;
    let index = 0;
    const deliver = (raw: unknown) => {
      if (id !== undefined) this.channels.get(id)?.(raw);
    };
    return {
      send: (message) => deliver({ index: index++, message }),
      end: () => deliver({ index, end: true }),
    };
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
