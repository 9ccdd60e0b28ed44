import { describe, expect, it } from "vitest";
import { ManualFrameClock } from "../test/manualFrameClock";
import { StreamViewModel } from "./streamViewModel";
import type { StreamMessage, StreamSnapshot } from "./streamTypes";

function model(limit?: number) {
  const clock = new ManualFrameClock();
  const paints: StreamSnapshot[] = [];
  const view = new StreamViewModel("s1", clock, (snapshot) => paints.push(snapshot), limit);
  const delta = (sequence: number, text: unknown): StreamMessage =>
    ({ streamId: "s1", sequence, event: "delta", text }) as StreamMessage;
  return { clock, paints, view, delta };
}

describe("StreamViewModel", () => {
  it("merges every change between two frames into one paint", () => {
    const { clock, paints, view, delta } = model();
    for (let i = 0; i < 50; i += 1) view.receive(delta(i, "ก"));
    expect(paints).toHaveLength(0);
    clock.frame();
    expect(paints).toHaveLength(1);
    expect(paints[0].text).toBe("ก".repeat(50));
    expect(paints[0].metrics).toMatchObject({ receivedChunks: 50, paints: 1, peakQueuedCharacters: 50 });
  });

  it("uses a number for an empty delta without asking for a paint", () => {
    const { clock, paints, view, delta } = model();
    view.receive(delta(0, ""));
    expect(clock.pending).toBe(false);
    view.receive(delta(1, "x"));
    clock.frame();
    expect(paints.map((p) => [p.text, p.phase])).toEqual([["x", "streaming"]]);
  });

  it("fails on a gap in the numbering and keeps what came before it", () => {
    const { clock, view, delta } = model();
    view.receive(delta(0, "a"));
    view.receive(delta(1, "b"));
    view.receive(delta(3, "d"));
    view.receive(delta(2, "c"));
    clock.frame();
    expect(view.snapshot()).toMatchObject({ text: "ab", phase: "failed", error: "ลำดับ stream ไม่ต่อเนื่อง" });
  });

  it.each([
    ["text at the bound", 8, "streaming", null, 10],
    ["one unit past the bound", 9, "failed", "Stream เกินขอบเขต preview", 2],
    ["a delta without text", null, "failed", "Stream เกินขอบเขต preview", 2],
  ])("bounds its text: %s", (_name, size, phase, error, length) => {
    const { clock, view, delta } = model(10);
    view.receive(delta(0, "ok"));
    view.receive(delta(1, size === null ? null : "x".repeat(size)));
    clock.frame();
    expect(view.snapshot().phase).toBe(phase);
    expect(view.snapshot().error).toBe(error);
    expect(view.snapshot().text.length).toBe(length);
  });

  it("accepts exactly the default bound of 2,097,152 units", () => {
    const { clock, view, delta } = model();
    view.receive(delta(0, "x".repeat(2_097_151)));
    view.receive(delta(1, "y"));
    clock.frame();
    expect(view.snapshot().phase).toBe("streaming");
    view.receive(delta(2, "z"));
    expect(view.snapshot().error).toBe("Stream เกินขอบเขต preview");
  });

  it.each([
    ["complete", {}, "completed", null],
    ["cancelled", {}, "cancelled", null],
    ["error", { message: "fixture failed" }, "failed", "fixture failed"],
  ])("ends on a final %s message", (event, extra, phase, error) => {
    const { clock, paints, view, delta } = model();
    view.receive(delta(0, "a"));
    view.receive({ streamId: "s1", sequence: 1, event, ...extra });
    view.receive(delta(2, "late"));
    clock.frame();
    expect(paints.at(-1)).toMatchObject({ text: "a", phase, error });
  });

  it.each([
    ["cancel", "cancelled", null],
    ["disconnect", "failed", "Stream สิ้นสุดก่อนรายงานผลครบ"],
  ] as const)("%s ends a running stream once", (operation, phase, error) => {
    const { clock, view, delta } = model();
    view.receive(delta(0, "a"));
    view[operation]();
    view.cancel();
    view.disconnect();
    clock.frame();
    expect(view.snapshot()).toMatchObject({ text: "a", phase, error });
  });

  it("ignores other streams and paints nothing after dispose", () => {
    const { clock, paints, view, delta } = model();
    view.receive({ streamId: "other", sequence: 0, event: "delta", text: "no" });
    view.receive(delta(0, "a"));
    view.dispose();
    clock.frame();
    expect(paints).toHaveLength(0);
  });
});
