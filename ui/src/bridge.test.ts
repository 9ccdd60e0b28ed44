import { describe, expect, it } from "vitest";
import { Channel, failureText, getAppInfo, serviceCall, type IpcTransport } from "./bridge";
import { runCloseRequest } from "./exitFlow";

/** A transport that records what the page sends and lets a test answer by hand. */
class FakeTransport implements IpcTransport {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  callbacks = new Map<number, (m: unknown) => void>();
  private nextId = 1;
  private pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  autoAnswer = new Map<string, { ok: boolean; value: unknown }>();

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    // What crosses the bridge is JSON text, so the record holds the serialised form.
    this.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    const auto = this.autoAnswer.get(cmd);
    if (auto) return auto.ok ? Promise.resolve(auto.value) : Promise.reject(auto.value);
    return new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
  }
  callback(fn: (m: unknown) => void): number {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  }
  dropCallback(id: number): void {
    this.callbacks.delete(id);
  }
  listen(): () => void {
    return () => {};
  }
  deliver(channelId: number, raw: unknown): void {
    this.callbacks.get(channelId)?.(raw);
  }
  answerFirst(value: unknown): void {
    this.pending.shift()!.resolve(value);
  }
  commands(name: string) {
    return this.calls.filter((c) => c.cmd === name);
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("Channel", () => {
  const cases: { name: string; arrivals: unknown[]; delivered: string[]; closed: boolean }[] = [
    {
      name: "reorders positions 1,0,2 into 0,1,2",
      arrivals: [
        { index: 1, message: "b" },
        { index: 0, message: "a" },
        { index: 2, message: "c" },
      ],
      delivered: ["a", "b", "c"],
      closed: false,
    },
    {
      name: "closes on an end marker that arrives before the last message",
      arrivals: [
        { index: 0, message: "a" },
        { index: 2, end: true },
        { index: 1, message: "b" },
        { index: 3, message: "late" },
      ],
      delivered: ["a", "b"],
      closed: true,
    },
    {
      name: "hands a repeated position over once",
      arrivals: [
        { index: 0, message: "a" },
        { index: 0, message: "again" },
        { index: 1, message: "b" },
      ],
      delivered: ["a", "b"],
      closed: false,
    },
    {
      name: "holds messages behind a gap",
      arrivals: [
        { index: 0, message: "a" },
        { index: 2, message: "c" },
        { index: 3, end: true },
      ],
      delivered: ["a"],
      closed: false,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const transport = new FakeTransport();
      const channel = new Channel<string>(transport);
      const got: string[] = [];
      channel.onmessage = (m) => got.push(m);
      for (const raw of c.arrivals) transport.deliver(channel.id, raw);
      expect(got).toEqual(c.delivered);
      expect(channel.closed).toBe(c.closed);
      expect(transport.callbacks.has(channel.id)).toBe(!c.closed);
    });
  }

  it("travels in the arguments as its id", () => {
    const transport = new FakeTransport();
    const channel = new Channel(transport);
    expect(JSON.parse(JSON.stringify({ onEvent: channel }))).toEqual({ onEvent: { __kovraChannel: channel.id } });
  });
});

describe("serviceCall", () => {
  it("sends neither the command nor a cancel when aborted before the call", async () => {
    const transport = new FakeTransport();
    const abort = new AbortController();
    abort.abort();
    await expect(
      serviceCall("api_post", { route: "/v1/x" }, { signal: abort.signal, dropResultAfterAbort: true }, transport),
    ).rejects.toMatchObject({ name: "AbortError", message: "ยกเลิกแล้ว" });
    expect(transport.calls).toEqual([]);
  });

  it("sends exactly one cancel with the call's own request id and drops a late result", async () => {
    const transport = new FakeTransport();
    transport.autoAnswer.set("cancel_api_request", { ok: false, value: "ignored failure" });
    const abort = new AbortController();
    const call = serviceCall(
      "api_post",
      { route: "/v1/intent/analyze-ai" },
      { signal: abort.signal, dropResultAfterAbort: true, newRequestId: () => "req-1" },
      transport,
    );
    abort.abort();
    abort.abort();
    transport.answerFirst({ answer: "too late" });
    await expect(call).rejects.toMatchObject({ name: "AbortError" });
    expect(transport.commands("api_post")).toEqual([
      { cmd: "api_post", args: { route: "/v1/intent/analyze-ai", requestId: "req-1" } },
    ]);
    expect(transport.commands("cancel_api_request")).toEqual([
      { cmd: "cancel_api_request", args: { requestId: "req-1" } },
    ]);
  });

  it("returns the result of a call that keeps its result after an abort", async () => {
    const transport = new FakeTransport();
    transport.autoAnswer.set("cancel_api_request", { ok: true, value: null });
    const abort = new AbortController();
    const call = serviceCall("apply_mutation_plan", { planId: "p" }, { signal: abort.signal, dropResultAfterAbort: false }, transport);
    abort.abort();
    transport.answerFirst({ status: "applied" });
    await expect(call).resolves.toEqual({ status: "applied" });
    expect(transport.commands("cancel_api_request")).toHaveLength(1);
  });

  it("draws a fresh request id per call and ignores channel messages after it settled", async () => {
    const transport = new FakeTransport();
    const seen: unknown[] = [];
    const first = serviceCall("api_stream", {}, { onMessage: (m) => seen.push(m), dropResultAfterAbort: true }, transport);
    const second = serviceCall("api_stream", {}, { dropResultAfterAbort: true }, transport);
    const channelId = (transport.calls[0].args.onEvent as { __kovraChannel: number }).__kovraChannel;
    transport.deliver(channelId, { index: 0, message: "during" });
    transport.answerFirst("done");
    await first;
    transport.deliver(channelId, { index: 1, message: "after" });
    transport.answerFirst("done");
    await second;
    expect(seen).toEqual(["during"]);
    const ids = transport.calls.map((c) => c.args.requestId as string);
    expect(ids[0]).not.toEqual(ids[1]);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe("getAppInfo", () => {
  it("answers in Browser preview without any command", async () => {
    await expect(getAppInfo(undefined)).resolves.toEqual({
      name: "Kovra Desktop",
      version: "0.4.17",
      host: "Browser preview",
      aiConnected: false,
    });
  });

  it("asks the native side in the desktop", async () => {
    const transport = new FakeTransport();
    transport.autoAnswer.set("app_info", { ok: true, value: { name: "Kovra Desktop", version: "0.4.135" } });
    await expect(getAppInfo(transport)).resolves.toMatchObject({ version: "0.4.135" });
    expect(transport.calls).toEqual([{ cmd: "app_info", args: {} }]);
  });
});

describe("runCloseRequest", () => {
  const cases = [
    { name: "no drafts: confirms at once", drafts: false, agree: true, fail: null, sent: ["confirm_app_exit"], kind: "closing" },
    { name: "drafts, user agrees", drafts: true, agree: true, fail: null, sent: ["prepare_app_exit", "confirm_app_exit"], kind: "closing" },
    { name: "drafts, user declines", drafts: true, agree: false, fail: null, sent: ["prepare_app_exit"], kind: "stayed" },
    { name: "prepare fails: never confirms", drafts: true, agree: true, fail: "prepare_app_exit", sent: ["prepare_app_exit"], kind: "failed" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const transport = new FakeTransport();
      for (const cmd of ["prepare_app_exit", "confirm_app_exit"]) {
        transport.autoAnswer.set(cmd, cmd === c.fail ? { ok: false, value: "ยังหยุดงานไม่ครบ" } : { ok: true, value: null });
      }
      const outcome = await runCloseRequest(c.drafts, async () => c.agree, transport);
      await flush();
      expect(transport.calls.map((x) => x.cmd)).toEqual(c.sent);
      expect(outcome.kind).toBe(c.kind);
      if (outcome.kind === "failed") expect(outcome.message).toBe("ยังหยุดงานไม่ครบ");
    });
  }
});

describe("failureText", () => {
  it("shows a command's arguments the shell could not decode as the Thai line, other texts as they came", () => {
    expect(failureText("invalid args `x` for command `confirm_app_exit`: missing required key")).toBe(
      "คำสั่ง confirm_app_exit ยังไม่ได้เริ่ม: หน้าต่างส่งค่า x ให้คำสั่ง confirm_app_exit ไม่ถูกต้อง จึงไม่มีสิ่งใดถูกเปลี่ยน · แจ้งผู้ดูแล Kovra พร้อมข้อความนี้",
    );
    expect(failureText("ปิดไม่ได้")).toBe("ปิดไม่ได้");
  });
});
