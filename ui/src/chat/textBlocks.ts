// How the text of a chat entry is cut into blocks for the page, and the blocks of a text that is
// taken into the page a bounded amount at a time. Laying out new text costs the page time in
// proportion to its amount, so a display frame that receives a megabyte at once would stall for
// a large part of a second; the blocks instead take at most `kFrameUnits` new units a render and
// catch up with the text over the following frames, always ending with all of it.

import type { TextLog } from "./textLog";

/** A block ends at the first line break at or after this many units into it. */
export const kBlockUnits = 2_048;
/** A block without a line break is cut here (a wrapped line goes on in the next block). */
export const kLongestBlockUnits = 4 * kBlockUnits;
/**
 * The most new text one render takes into the blocks. New blocks out of view are not laid out, so
 * a render that catches up costs the page about the same whether it takes a little or a lot; what
 * adds up is the number of such frames. A partial answer of two million units is taken in about 31
 * frames (about 123 at 16,384 units a render: 1.3 s of frames with work in them, 3–4 s on a busy
 * machine, any of which could be held up long enough to be the page's longest stall).
 */
export const kFrameUnits = 32 * kBlockUnits;
/** Finished blocks are grouped, so a render compares one group, not each block, of the text before. */
export const kGroupBlocks = 32;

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
 * growing text stay as they were and only the last one grows, and the blocks of the text after an
 * end are those of that text alone.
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

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

/**
 * The blocks of one entry's text as far as they have been taken: finished blocks in groups of
 * `kGroupBlocks` (a full group never changes again, so a view can skip it by identity) and the
 * unfinished last block. The text is read from its log when it has one, so taking new text never
 * reads the text before it.
 */
export class TextBlocks {
  private log: TextLog | undefined = undefined;
  /** The text the blocks were taken from, when it has no log. */
  private source = "";
  private taken = 0;
  private groupList: (readonly string[])[] = [];
  private tailText = "";

  /** Finished blocks; every group but the last is full. */
  get groups(): readonly (readonly string[])[] {
    return this.groupList;
  }

  /** The unfinished last block. */
  get tail(): string {
    return this.tailText;
  }

  /**
   * Takes up to `budget` more units of `text` (of `log` when given, whose first `text.length` units
   * are `text`) into the blocks, starting over when `text` does not go on from what was taken.
   * True when all of `text` is taken.
   */
  update(text: string, log: TextLog | undefined, budget = kFrameUnits): boolean {
    if (!this.goesOn(text, log)) this.restart(log);
    this.source = log ? "" : text;
    if (this.taken === text.length) return true;
    const end = Math.min(text.length, this.taken + budget);
    let piece = log ? log.slice(this.taken, end) : text.slice(this.taken, end);
    // A cut inside a surrogate pair would show half a character until the next render.
    if (end < text.length && piece.length > 1 && isHighSurrogate(piece.charCodeAt(piece.length - 1))) {
      piece = piece.slice(0, -1);
    }
    this.taken += piece.length;
    this.takeIntoBlocks(piece);
    return this.taken === text.length;
  }

  private goesOn(text: string, log: TextLog | undefined): boolean {
    if (text.length < this.taken || log !== this.log) return false;
    // A text without a log is read whole anyway; it goes on when it starts with what was taken.
    return log !== undefined || text.startsWith(this.source.slice(0, this.taken));
  }

  private restart(log: TextLog | undefined): void {
    this.log = log;
    this.taken = 0;
    this.groupList = [];
    this.tailText = "";
  }

  private takeIntoBlocks(piece: string): void {
    const tail = this.tailText + piece;
    const ends = blockEnds(tail);
    let start = 0;
    for (const end of ends.slice(0, -1)) {
      this.finishBlock(tail.slice(start, end));
      start = end;
    }
    this.tailText = tail.slice(start);
  }

  private finishBlock(block: string): void {
    const last = this.groupList[this.groupList.length - 1];
    if (last === undefined || last.length === kGroupBlocks) {
      this.groupList = [...this.groupList, [block]];
    } else {
      this.groupList = [...this.groupList.slice(0, -1), [...last, block]];
    }
  }
}
