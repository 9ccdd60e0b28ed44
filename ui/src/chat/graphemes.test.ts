import { describe, expect, it } from "vitest";
import { graphemeSafePrefix, queuedSafePrefix } from "./graphemes";
import { TextQueue } from "./textQueue";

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
    ["a large allowance stops before a cluster it would split", `${"ab".repeat(1_000)}e\u0301xyz`, 2_001, false, 2_000],
    ["a large allowance ending on a boundary", `${"ab".repeat(1_000)}e\u0301xyz`, 2_002, true, 2_002],
    ["flags pair up across a long text", "a".repeat(300) + "🇹🇭🇹🇭🇹", 1e9, true, 300 + 8],
  ])("%s", (_name, text, allowance, holdLast, expected) => {
    expect(graphemeSafePrefix(text, allowance, holdLast)).toBe(expected);
    // The same text queued in pieces of 7 units, which may split clusters, gives the same count.
    const queue = new TextQueue();
    for (let at = 0; at < text.length; at += 7) queue.push(text.slice(at, at + 7));
    expect(queuedSafePrefix(queue, allowance, holdLast)).toBe(expected);
  });
});
