import { bridge } from "../test/installFakeBridge";
import { beforeEach, describe, expect, it } from "vitest";
import { gate } from "../test/fakeBridge";
import { taskFrameClock } from "../test/manualFrameClock";
import { runStreamCommand } from "./runStreamCommand";
import type { StreamCallbacks } from "./streamTypes";

const kId = "11111111-2222-4333-8444-555555555555";
const options = { clock: taskFrameClock(), newRequestId: () => kId };

function recorder() {
  const events: string[] = [];
  let text = "";
  const callbacks: StreamCallbacks = {
    onProgress: (message) => events.push(`progress:${message.stage}`),
    onStarted: () => events.push("started"),
    onDelta: (piece) => (text += piece),
    onReceipt: () => events.push("receipt"),
    onDraining: () => events.push("draining"),
    onTiming: (timing) => events.push(`timing:${timing.presentationPending === true ? "pending" : "final"}`),
  };
  return { events, callbacks, text: () => text };
}

const delta = (sequence: number, text: string) => ({ streamId: kId, sequence, event: "delta", text });

beforeEach(() => bridge.reset());

describe("runStreamCommand", () => {
  it("shows every delta, then resolves with the body once all is shown", async () => {
    bridge.handlers.api_stream = (args) => {
      const channel = bridge.channel(args);
      channel.send({ event: "progress", stage: "environment_read" });
      channel.send({ streamId: kId, sequence: 0, event: "started", text: null });
      channel.send(delta(0, "สวัสดี "));
      channel.send(delta(1, "ครับ"));
      return { body: { answer: "สวัสดี ครับ" }, timing: { totalMs: 5 } };
    };
    const { events, callbacks, text } = recorder();
    const body = await runStreamCommand("api_stream", { route: "/r", body: {} }, undefined, callbacks, true, options);
    expect(body).toEqual({ answer: "สวัสดี ครับ" });
    expect(text()).toBe("สวัสดี ครับ");
    expect(events).toEqual(["progress:environment_read", "started", "receipt", "timing:pending", "draining", "timing:final"]);
    expect(bridge.commands("api_stream")[0]).toMatchObject({ requestId: kId, route: "/r", body: {} });
    expect(bridge.commands("cancel_api_request")).toHaveLength(0);
  });

  it.each([
    ["a gap in the numbering", [delta(0, "a"), delta(2, "c")], "ลำดับ stream ไม่ต่อเนื่อง"],
    ["a delta without text", [{ streamId: kId, sequence: 0, event: "delta", text: null }], "Stream เกินขอบเขต preview"],
  ])("cancels the request on %s and rejects with the stream's error", async (_name, messages, error) => {
    const answer = gate();
    bridge.handlers.api_stream = (args) => {
      const channel = bridge.channel(args);
      for (const message of messages) channel.send(message);
      return answer.promise;
    };
    bridge.handlers.cancel_api_request = () => {
      answer.resolve({ body: {} });
      return null;
    };
    await expect(runStreamCommand("api_stream", {}, undefined, {}, true, options)).rejects.toThrow(error);
    expect(bridge.commands("cancel_api_request")).toEqual([{ requestId: kId }]);
  });

  it("sends one cancel on abort and rejects with the cancellation error, keeping what was shown", async () => {
    const answer = gate();
    const controller = new AbortController();
    bridge.handlers.api_stream = (args) => {
      bridge.channel(args).send(delta(0, "partial"));
      setTimeout(() => controller.abort(), 20);
      return answer.promise;
    };
    bridge.handlers.cancel_api_request = () => {
      answer.reject({ status: null, code: "CANCELLED", message: "ยกเลิก", outcome: "unknown", body: null });
      return null;
    };
    const { callbacks, text } = recorder();
    const run = runStreamCommand("api_stream", {}, controller.signal, callbacks, true, options);
    await expect(run).rejects.toMatchObject({ code: "CANCELLED" });
    expect(text()).toBe("partial");
    expect(bridge.commands("cancel_api_request")).toEqual([{ requestId: kId }]);
  });

  it("sends nothing when the signal is already aborted", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(runStreamCommand("api_stream", {}, controller.signal, {}, true, options)).rejects.toMatchObject({
      name: "AbortError",
      message: "ยกเลิกแล้ว",
    });
    expect(bridge.calls).toHaveLength(0);
  });

  it("passes the command's own failure on after ending the stream", async () => {
    const failure = { status: 502, code: "UPSTREAM", message: "x", outcome: "unknown", body: null };
    bridge.handlers.probe_question = (args) => {
      bridge.channel(args).send(delta(0, "a"));
      throw failure;
    };
    await expect(
      runStreamCommand("probe_question", { question: "q", protocol: "auto" }, undefined, {}, false, options),
    ).rejects.toBe(failure);
  });
});
