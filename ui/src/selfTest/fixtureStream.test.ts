// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { StreamViewModel } from "../chat/streamViewModel";
import { FakeBridge } from "../test/fakeBridge";
import { taskFrameClock } from "../test/manualFrameClock";
import { kFixtureSample, runFixtureStream, streamPainter, type FixtureSummary } from "./fixtureStream";

const kChunks = ["ภาษา", "ไทย \u{1F469}", "\u{1F3FD}\u200D\u{1F4BB}", "\n  Rust"];

/** A native side that plays `deltas` chunks, stopping early once `cancel_stream` was called. */
function playing(bridge: FakeBridge, deltas: number, end: "complete" | "reject") {
  let cancelled = false;
  bridge.handlers.cancel_stream = () => {
    cancelled = true;
    return true;
  };
  bridge.handlers.stream_fixture = async (args) => {
    const channel = bridge.channel(args);
    let sent = 0;
    while (sent < deltas && !cancelled) {
      channel.send({ event: "delta", streamId: args.streamId, sequence: sent, text: kChunks[sent % 4] });
      sent += 1;
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
    if (end === "reject") throw "Deliberate integration fixture disconnect";
    const terminal = cancelled ? "cancelled" : "complete";
    channel.send({ event: terminal, streamId: args.streamId, sequence: sent });
    channel.end();
    return { terminal, chunks: sent, totalMs: 1, maxTextGapMs: 0 } satisfies FixtureSummary;
  };
}

describe("runFixtureStream", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
  });

  it("reassembles the chunks and reports the host summary", async () => {
    playing(bridge, 8, "complete");
    const result = await runFixtureStream("smoke-burst", "burst", () => {}, undefined, bridge, taskFrameClock());
    expect(result.snapshot.phase).toBe("completed");
    expect(result.snapshot.text).toBe(kFixtureSample.repeat(2));
    expect(result.host?.chunks).toBe(8);
    expect(bridge.calls.map((call) => call.cmd)).toEqual(["stream_fixture"]);
  });

  it("cancels the cancel scenario on its first delta, with one native cancel", async () => {
    playing(bridge, 4, "complete");
    const result = await runFixtureStream("smoke-cancel", "cancel", () => {}, undefined, bridge, taskFrameClock());
    expect(result.snapshot.phase).toBe("cancelled");
    expect(result.snapshot.text).toBe(kChunks[0]);
    expect(result.host?.terminal).toBe("cancelled");
    const cancels = bridge.calls.filter((call) => call.cmd === "cancel_stream");
    expect(cancels).toEqual([{ cmd: "cancel_stream", args: { streamId: "smoke-cancel" } }]);
  });

  it("fails the model when the native stream breaks off, keeping the text received", async () => {
    playing(bridge, 2, "reject");
    const clock = taskFrameClock();
    const result = await runFixtureStream("smoke-disconnect", "disconnect", () => {}, undefined, bridge, clock);
    expect(result.snapshot.phase).toBe("failed");
    expect(result.snapshot.text).toBe(kChunks[0] + kChunks[1]);
    expect(result.host).toBeNull();
  });

  it("makes no native call for a signal that is already aborted", async () => {
    playing(bridge, 4, "complete");
    const aborted = new AbortController();
    aborted.abort();
    const clock = taskFrameClock();
    const result = await runFixtureStream("smoke-preabort", "burst", () => {}, aborted.signal, bridge, clock);
    expect(result).toMatchObject({ host: null, snapshot: { phase: "cancelled", text: "" } });
    expect(result.snapshot.metrics.receivedChunks).toBe(0);
    expect(bridge.calls).toEqual([]);
  });
});

describe("streamPainter", () => {
  it("appends only the new text and mirrors the phase", () => {
    const element = document.createElement("pre");
    element.append("old");
    const paint = streamPainter(element);
    const { metrics } = new StreamViewModel("painter", taskFrameClock(), () => {}).snapshot();
    paint({ text: "ภาษา", phase: "streaming", error: null, metrics });
    expect(element.childNodes).toHaveLength(1);
    expect(element.getAttribute("aria-busy")).toBe("true");
    paint({ text: kFixtureSample, phase: "completed", error: null, metrics });
    expect(element.childNodes).toHaveLength(1);
    expect(element.textContent).toBe(kFixtureSample);
    expect(element.dataset.streamPhase).toBe("completed");
    expect(element.getAttribute("aria-busy")).toBe("false");
  });
});
