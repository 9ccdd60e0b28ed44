// @vitest-environment jsdom
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { blockEnds, kBlockUnits, kLongestBlockUnits, StreamedText } from "./StreamedText";
import { kFrameUnits, TextBlocks } from "./textBlocks";
import { TextLog } from "./textLog";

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
  it("shows short and long texts whole, and keeps the nodes of finished blocks as the text grows", async () => {
    const view = render(<StreamedText text="สวัสดี" />);
    expect(view.container.querySelector("pre.entry-text")!.textContent).toBe("สวัสดี");

    const first = lines(2_000);
    view.rerender(<StreamedText text={first} />);
    const pre = view.container.querySelector("pre.entry-text")!;
    await waitFor(() => expect(pre.textContent).toBe(first));
    const blocks = [...pre.querySelectorAll(".entry-text-block")];
    expect(blocks.length).toBeGreaterThan(2);

    const grown = first + lines(500, "ต่อ");
    view.rerender(<StreamedText text={grown} />);
    await waitFor(() => expect(view.container.querySelector("pre.entry-text")!.textContent).toBe(grown));
    const after = [...view.container.querySelectorAll("pre.entry-text .entry-text-block")];
    expect(view.container.querySelector("pre.entry-text")!.textContent).toBe(grown);
    expect(after.slice(0, blocks.length - 1)).toEqual(blocks.slice(0, -1));
    expect(after.slice(0, blocks.length - 1).every((block, i) => block.firstChild === blocks[i].firstChild)).toBe(true);
  });
});

/** The blocks of `blocks` as taken so far, in order. */
const takenBlocks = (blocks: TextBlocks) => [...blocks.groups.flat(), ...(blocks.tail ? [blocks.tail] : [])];

describe("TextBlocks", () => {
  it.each([
    { name: "many lines", text: lines(4_000) },
    { name: "one long line", text: "คำ ".repeat(3 * kLongestBlockUnits) },
    { name: "emoji across every cut", text: "👋🏽a".repeat(3 * kFrameUnits) },
  ])("takes $name a bounded amount at a time into the blocks of the whole text", ({ text }) => {
    const log = new TextLog();
    const blocks = new TextBlocks();
    let grown = 0;
    for (let round = 0; ; round += 1) {
      // The text grows by pieces of odd sizes while the blocks catch up with it.
      if (grown < text.length) {
        const piece = text.slice(grown, grown + 3_001 + round * 7_919);
        log.append(piece);
        grown += piece.length;
      }
      const before = takenBlocks(blocks).join("").length;
      const done = blocks.update(text.slice(0, grown), log);
      const taken = takenBlocks(blocks).join("");
      expect(taken.length - before).toBeLessThanOrEqual(kFrameUnits);
      expect(text.startsWith(taken)).toBe(true);
      // Never half of a surrogate pair at the end of what is shown.
      if (!done) expect(taken.charCodeAt(taken.length - 1) & 0xfc00).not.toBe(0xd800);
      if (done && grown === text.length) break;
    }
    expect(takenBlocks(blocks)).toEqual(blocksOf(text));
  });

  it("keeps the array of a full group, so a render can skip it", () => {
    const text = lines(6_000);
    const blocks = new TextBlocks();
    while (!blocks.update(text, undefined));
    const first = blocks.groups[0];
    expect(blocks.groups.length).toBeGreaterThan(1);
    blocks.update(text + lines(500, "ต่อ"), undefined);
    expect(blocks.groups[0]).toBe(first);
  });

  it.each([
    { name: "a text that does not go on from the one taken", text: lines(50, "อื่น"), fresh: false },
    { name: "the same text in another log", text: lines(50), fresh: true },
  ])("starts over for $name", ({ text, fresh }) => {
    const log = new TextLog();
    log.append(lines(50));
    const blocks = new TextBlocks();
    blocks.update(lines(50), fresh ? log : undefined);
    const other = new TextLog();
    other.append(text);
    const nextLog = fresh ? other : undefined;
    while (!blocks.update(text, nextLog));
    expect(takenBlocks(blocks)).toEqual(blocksOf(text));
  });
});

describe("TextLog", () => {
  const log = new TextLog();
  for (const piece of ["กข", "", "abc", "d", "👋🏽ef"]) log.append(piece);
  const text = "กขabcd👋🏽ef";
  it.each([
    [0, 0],
    [0, 2],
    [1, 5],
    [2, 5],
    [5, 6],
    [3, 99],
    [0, text.length],
    [text.length, text.length + 3],
  ])("reads units %i to %i from the pieces that hold them", (from, to) => {
    expect(log.length).toBe(text.length);
    expect(log.slice(from, to)).toBe(text.slice(from, to));
  });
});

describe("StreamedText taking a long text in", () => {
  it("adds a bounded amount of text a render, follows a streamed log, and ends with the whole text", async () => {
    const text = lines(4_000);
    const log = new TextLog();
    log.append(text.slice(0, 80_000));
    const view = render(<StreamedText text={text.slice(0, 60_000)} streamed={log} />);
    const pre = () => view.container.querySelector("pre.entry-text")!;
    expect(pre().textContent!.length).toBeLessThanOrEqual(kFrameUnits);
    await waitFor(() => expect(pre().textContent).toBe(text.slice(0, 60_000)), { timeout: 10_000 });
    log.append(text.slice(80_000));
    view.rerender(<StreamedText text={text} streamed={log} />);
    await waitFor(() => expect(pre().textContent).toBe(text), { timeout: 10_000 });
    expect([...pre().querySelectorAll(".entry-text-block")].map((block) => block.textContent)).toEqual(blocksOf(text));
  });
});
