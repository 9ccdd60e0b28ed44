import { describe, expect, it } from "vitest";
import { ManualFrameClock } from "../test/manualFrameClock";
import { graphemeSafePrefix, StreamPresenter } from "./streamPresenter";
import type { StreamSnapshot } from "./streamTypes";

describe("graphemeSafePrefix", () => {
  const family = "👨‍👩‍👧";
  it.each([
    ["an empty text", "", 5, false, 0],
    ["an allowance below one", "abc", 0.5, false, 0],
    ["whole clusters within the allowance", "abcd", 2, false, 2],
    ["a combining mark stays with its letter", "e\u0301x", 1, false, 2],
    ["the first cluster even past the allowance", `${family}a`, 1, false, family.length],
    ["no second cluster past the allowance", `a${family}`, 2, false, 1],
    ["the last cluster is held back", "abc", 10, true, 2],
    ["a lone cluster is held back", family, 10, true, 0],
    ["everything when nothing is held", "abc", 10, false, 3],
    ["the last cluster of a long text is held back", `${"ab".repeat(400)}e\u0301`, 1e9, true, 800],
    ["clusters across segmenting windows", `${"x".repeat(1_023)}e\u0301y`, 1_025, false, 1_025],
    ["flags pair up across a long text", "a".repeat(300) + "🇹🇭🇹🇭🇹", 1e9, true, 300 + 8],
  ])("%s", (_name, text, allowance, holdLast, expected) => {
    expect(graphemeSafePrefix(text, allowance, holdLast)).toBe(expected);
  });
});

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
