// The text of a chat entry. A long answer is laid out in blocks that end after a line break, so
// while it streams only its last block changes: the blocks before it keep their nodes and their
// layout, and each display frame lays out the newest text instead of the whole answer. Blocks out
// of view are not laid out at all (styles.css: content-visibility), so a frame that reveals a
// megabyte at once lays out only what the history shows.

import { memo } from "react";

/** A block ends at the first line break at or after this many units into it. */
export const kBlockUnits = 2_048;
/** A block without a line break is cut here (a wrapped line goes on in the next block). */
export const kLongestBlockUnits = 4 * kBlockUnits;

const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/** The last grapheme boundary at or before `at`, read from the text around it. */
function clusterBoundary(text: string, at: number): number {
  const from = Math.max(0, at - 64);
  let best = from;
  for (const cluster of segmenter.segment(text.slice(from, at + 64))) {
    if (from + cluster.index > at) break;
    best = from + cluster.index;
  }
  return best > 0 ? best : at;
}

/**
 * Where the blocks of `text` end. Each end depends only on the text before it, so the blocks of a
 * growing text stay as they were and only the last one grows.
 */
export function blockEnds(text: string): number[] {
  const ends: number[] = [];
  let start = 0;
  while (text.length - start > kBlockUnits) {
    const lineBreak = text.indexOf("\n", start + kBlockUnits - 1);
    const end = lineBreak === -1 ? -1 : lineBreak + 1;
    if (end !== -1 && end - start <= kLongestBlockUnits) {
      ends.push(end);
    } else if (text.length - start > kLongestBlockUnits) {
      ends.push(clusterBoundary(text, start + kLongestBlockUnits));
    } else {
      break;
    }
    start = ends[ends.length - 1];
  }
  ends.push(text.length);
  return ends;
}

const Block = memo(function Block({ text }: { text: string }) {
  return <span className="entry-text-block">{text}</span>;
});

export function StreamedText({ text }: { text: string }) {
  if (text.length <= kBlockUnits) return <pre className="entry-text">{text}</pre>;
  let start = 0;
  return (
    <pre className="entry-text">
      {blockEnds(text).map((end) => {
        const block = <Block key={start} text={text.slice(start, end)} />;
        start = end;
        return block;
      })}
    </pre>
  );
}
