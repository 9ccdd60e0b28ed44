// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { blockEnds, kBlockUnits, kLongestBlockUnits, StreamedText } from "./StreamedText";

afterEach(() => cleanup());

const lines = (count: number, line = "บรรทัด 👋🏽 line of text") =>
  Array.from({ length: count }, (_, i) => `${i} ${line}\n`).join("");
const blocksOf = (text: string) => {
  let start = 0;
  return blockEnds(text).map((end) => text.slice(start, (start = end)));
};

describe("blockEnds", () => {
  it.each([
    { name: "short text", text: "สั้น\n" },
    { name: "many lines", text: lines(3_000) },
    { name: "one long line", text: "คำ ".repeat(kLongestBlockUnits) },
    { name: "one long line of emoji", text: "👋🏽".repeat(kLongestBlockUnits / 2) },
    { name: "Thai marks without spaces", text: "กิ่ง".repeat(kLongestBlockUnits / 2) },
  ])("cuts $name into blocks that join to it, never inside a grapheme", ({ text }) => {
    const blocks = blocksOf(text);
    expect(blocks.join("")).toBe(text);
    // A boundary read from the text around each end (the whole text is too long to segment here).
    const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });
    for (const end of blockEnds(text).slice(0, -1)) {
      const around = [...segmenter.segment(text.slice(end - 40, end + 40))].map((cluster) => cluster.index);
      expect(around).toContain(40);
    }
    for (const block of blocks.slice(0, -1)) {
      expect(block.length).toBeGreaterThanOrEqual(kBlockUnits - 64);
      expect(block.length).toBeLessThanOrEqual(kLongestBlockUnits);
    }
  });

  it("ends a block after a line break once it is long enough, so no line is split between blocks", () => {
    const ends = blockEnds(lines(3_000));
    const text = lines(3_000);
    for (const end of ends.slice(0, -1)) expect(text[end - 1]).toBe("\n");
  });

  it("keeps the blocks of a growing text: only the last one changes", () => {
    const text = lines(3_000) + "คำ ".repeat(kLongestBlockUnits);
    for (const cut of [kBlockUnits, 50_000, 70_001, 90_000, text.length - 1]) {
      const before = blockEnds(text.slice(0, cut));
      expect(blockEnds(text).slice(0, before.length - 1)).toEqual(before.slice(0, -1));
    }
  });
});

describe("StreamedText", () => {
  it("shows short and long texts whole, and keeps the nodes of finished blocks as the text grows", () => {
    const view = render(<StreamedText text="สวัสดี" />);
    expect(view.container.querySelector("pre.entry-text")!.textContent).toBe("สวัสดี");

    const first = lines(2_000);
    view.rerender(<StreamedText text={first} />);
    const pre = view.container.querySelector("pre.entry-text")!;
    expect(pre.textContent).toBe(first);
    const blocks = [...pre.querySelectorAll(".entry-text-block")];
    expect(blocks.length).toBeGreaterThan(2);

    const grown = first + lines(500, "ต่อ");
    view.rerender(<StreamedText text={grown} />);
    const after = [...view.container.querySelectorAll("pre.entry-text .entry-text-block")];
    expect(view.container.querySelector("pre.entry-text")!.textContent).toBe(grown);
    expect(after.slice(0, blocks.length - 1)).toEqual(blocks.slice(0, -1));
    expect(after.slice(0, blocks.length - 1).every((block, i) => block.firstChild === blocks[i].firstChild)).toBe(true);
  });
});
