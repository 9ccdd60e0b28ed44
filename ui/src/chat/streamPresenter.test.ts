import { describe, expect, it } from "vitest";
import { ManualFrameClock } from "../test/manualFrameClock";
import { StreamPresenter } from "./streamPresenter";
import type { StreamSnapshot } from "./streamTypes";

function presenter() {
  const clock = new ManualFrameClock();
  const paints: StreamSnapshot[] = [];
  const view = new StreamPresenter("s1", clock, (snapshot) => paints.push(snapshot));
  let sequence = 0;
  const delta = (text: string) => view.receive({ streamId: "s1", sequence: sequence++, event: "delta", text });
  const complete = () => view.receive({ streamId: "s1", sequence, event: "complete" });
  return { clock, paints, view, delta, complete };
}

describe("StreamPresenter", () => {
  it("never shows the last cluster before the end, then drains the rest within 400 ms", () => {
    const { clock, view, delta, complete } = presenter();
    delta("สวัสดีครับ ".repeat(40));
    clock.frame();
    clock.frame(2_000);
    const shown = view.snapshot().text;
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.length).toBeLessThan(440);
    complete();
    const completedAt = clock.time;
    clock.drain();
    expect(view.snapshot().text).toBe("สวัสดีครับ ".repeat(40));
    expect(view.snapshot().phase).toBe("completed");
    expect(clock.time - completedAt).toBeLessThanOrEqual(400 + 16);
    expect(view.snapshot().metrics.tailDrainMs).toBeLessThanOrEqual(400 + 16);
  });

  it("shows text as soon as it arrives after four steady arrivals", () => {
    const { clock, view, delta } = presenter();
    for (let i = 0; i < 5; i += 1) {
      delta(`line ${i} `);
      clock.frame(40);
    }
    delta("tail text");
    clock.frame();
    clock.frame();
    expect(view.snapshot().text).toBe("line 0 line 1 line 2 line 3 line 4 tail tex");
  });

  it("shows everything received at the next paint of a hidden page", () => {
    const { clock, view, delta } = presenter();
    delta("a".repeat(5_000));
    clock.hidden = true;
    clock.frame();
    clock.frame();
    expect(view.snapshot().text.length).toBe(5_000);
  });

  it("never holds received text back past 3,500 ms", () => {
    const { clock, view, delta } = presenter();
    delta("x".repeat(200_000));
    clock.frame();
    clock.frame(3_600);
    expect(view.snapshot().text.length).toBeGreaterThanOrEqual(199_999);
  });

  it.each([
    ["cancel", "cancelled", null],
    ["disconnect", "failed", "Stream สิ้นสุดก่อนรายงานผลครบ"],
  ] as const)("%s shows all received text at once and ends", (operation, phase, error) => {
    const { clock, paints, view, delta } = presenter();
    delta("abc def ghi");
    view[operation]();
    clock.drain();
    expect(paints.at(-1)).toMatchObject({ text: "abc def ghi", phase, error });
  });

  it("reports its pacing measures", () => {
    const { clock, view, delta, complete } = presenter();
    delta("hello ");
    clock.frame(300);
    delta("world");
    complete();
    clock.drain();
    expect(view.snapshot().metrics).toMatchObject({ pacingEnabled: true, receivedChunks: 2 });
    expect(view.snapshot().metrics.firstPaintMs).not.toBeNull();
    expect(view.snapshot().metrics.peakQueuedCharacters).toBeGreaterThan(0);
  });
});
