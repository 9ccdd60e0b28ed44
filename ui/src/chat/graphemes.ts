// Grapheme clusters of streamed text: how much of a text can be shown without splitting a cluster
// and without showing the last cluster of a stream that may still extend it.

import type { TextQueue } from "./textQueue";

const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/**
 * The page's segmenter slows down far more than linearly on long texts, so texts are segmented a
 * bounded window at a time. A window always starts on a cluster boundary; its last cluster may go on
 * past the window and is segmented again with the next one.
 */
const kWindow = 1_024;

function* clusterSizes(text: string): Generator<number> {
  let position = 0;
  let window = kWindow;
  while (position < text.length) {
    const end = Math.min(text.length, position + window);
    const sizes: number[] = [];
    for (const cluster of segmenter.segment(text.slice(position, end))) sizes.push(cluster.segment.length);
    if (end < text.length) {
      if (sizes.length === 1) {
        window *= 2;
        continue;
      }
      sizes.pop();
    }
    window = kWindow;
    for (const size of sizes) {
      position += size;
      yield size;
    }
  }
}

/** How much of a text's end is read to find its last cluster. */
const kTailWindow = 256;

const kRegionalIndicator = /\uD83C[\uDDE6-\uDDFF]/;

/** Where the last segment of a short text starts, segmenting all of it. */
function lastSegmentStart(text: string): number {
  let start = 0;
  for (const cluster of segmenter.segment(text)) start = cluster.index;
  return start;
}

/**
 * Where the last cluster starts, read from a tail that begins `offset` units into the text. The
 * tail's own start may split a cluster, which only matters when the tail is one cluster; and flags
 * pair up counted from the start of their run, so a tail that holds any is not trusted.
 */
function lastStartFromTail(tail: string, offset: number): number | null {
  if (offset === 0 || kRegionalIndicator.test(tail)) return null;
  const start = lastSegmentStart(tail);
  return start > 0 ? offset + start : null;
}

function lastStartByWalking(text: string): number {
  let start = 0;
  let position = 0;
  for (const size of clusterSizes(text)) {
    start = position;
    position += size;
  }
  return start;
}

/** Where the text's last cluster starts. */
function lastClusterStart(text: string): number {
  const from = Math.max(0, text.length - kTailWindow);
  return lastStartFromTail(text.slice(from), from) ?? lastStartByWalking(text);
}

/**
 * The number of units of whole grapheme clusters from the start of `text` that fit `allowance`; the
 * first cluster is taken even when alone it passes the allowance. With `holdLast` the text's last
 * cluster is never taken, since more of it may still arrive.
 */
export function graphemeSafePrefix(text: string, allowance: number, holdLast: boolean): number {
  if (text.length === 0 || allowance < 1) return 0;
  if (allowance >= text.length) return holdLast ? lastClusterStart(text) : text.length;
  const clusters = clusterSizes(text);
  let taken = 0;
  let current = clusters.next();
  while (!current.done) {
    const size = current.value;
    const next = clusters.next();
    if (holdLast && next.done) break;
    if (taken > 0 && taken + size > allowance) break;
    taken += size;
    if (taken >= allowance) break;
    current = next;
  }
  return taken;
}

/**
 * The last cluster boundary at or before `allowance`, found by segmenting only the text around it: a
 * large allowance (text held back too long, a hidden page) must not cost a walk over everything before
 * it. Boundaries after the window's start are exact even when the window starts inside a cluster;
 * null when the window holds no such boundary or holds flags, whose pairing depends on what precedes.
 */
function boundaryNear(queue: TextQueue, allowance: number): number | null {
  if (allowance <= kWindow) return null;
  const from = allowance - kTailWindow;
  const window = queue.range(from, allowance + 1);
  if (kRegionalIndicator.test(window)) return null;
  let best: number | null = null;
  for (const cluster of segmenter.segment(window)) {
    const at = from + cluster.index;
    if (at > allowance) break;
    if (cluster.index > 0) best = at;
  }
  return best;
}

/**
 * `graphemeSafePrefix` over queued text: only the front the allowance can reach is segmented, and the
 * last cluster is read from the queue's tail.
 */
export function queuedSafePrefix(queue: TextQueue, allowance: number, holdLast: boolean): number {
  if (queue.length === 0 || allowance < 1) return 0;
  if (allowance >= queue.length) {
    if (!holdLast) return queue.length;
    const tail = queue.tail(kTailWindow);
    return lastStartFromTail(tail.text, tail.offset) ?? lastStartByWalking(queue.head(queue.length));
  }
  const near = boundaryNear(queue, Math.floor(allowance));
  if (near !== null) return near;
  const front = queue.head(Math.ceil(allowance) + kWindow);
  // A front shorter than the queue may end inside a cluster: its last cluster is never taken.
  return graphemeSafePrefix(front, allowance, holdLast || front.length < queue.length);
}
