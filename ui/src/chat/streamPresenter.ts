// The paced reveal of a streamed answer. It shows the text its buffer has painted grapheme by grapheme
// at a rate taken from the rhythm in which the text arrives, never splits a grapheme cluster, never
// shows the last cluster of an unfinished stream, never holds received text back for more than
// 3,500 ms, and drains the rest within 400 ms once the stream is complete.

import { kFrameMs, StreamViewModel } from "./streamViewModel";
import {
  kStreamEndedEarly,
  kStreamTextLimit,
  type FrameClock,
  type StreamMessage,
  type StreamMetrics,
  type StreamModel,
  type StreamPhase,
  type StreamSnapshot,
} from "./streamTypes";

type PaintCallback = (snapshot: StreamSnapshot) => void;

/** Longest time received text may wait before it is shown. */
export const kMaxHoldMs = 3_500;
/** Time in which the rest is shown after the stream completed. */
export const kTailDrainMs = 400;
const kMaxArrivals = 2_048;

interface Arrival {
  end: number;
  at: number;
}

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

const kRegionalIndicator = /\uD83C[\uDDE6-\uDDFF]/;

/** Where the text's last cluster starts, read from its tail where that is safe. */
function lastClusterStart(text: string): number {
  const from = Math.max(0, text.length - 256);
  const tail = text.slice(from);
  // Flags pair up counted from the start of their run, so a tail that holds any must be read whole.
  if (from > 0 && !kRegionalIndicator.test(tail)) {
    let start = -1;
    for (const cluster of segmenter.segment(tail)) start = cluster.index;
    if (start > 0) return from + start;
  }
  let start = 0;
  let position = 0;
  for (const size of clusterSizes(text)) {
    start = position;
    position += size;
  }
  return start;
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

function isFinal(phase: StreamPhase): boolean {
  return phase !== "streaming";
}

export class StreamPresenter implements StreamModel {
  private readonly buffer: StreamViewModel;
  private available = "";
  private shown = "";
  private phase: StreamPhase = "streaming";
  private terminal: StreamPhase | null = null;
  private error: string | null = null;
  private receivedUnits = 0;
  private burstUnits = 0;
  private burstInterval = 2_600;
  private steadyArrivals = 0;
  private credit = 0;
  private completedAt: number | null = null;
  private arrivals: Arrival[] = [];
  private lastDeltaAt: number | null = null;
  private lastShownAt: number | null = null;
  private lastTick: number;
  private readonly startedAt: number;
  private dryAt: number | null = null;
  private disposed = false;
  private paintRequestedAt = 0;
  private cancelPaint: (() => void) | null = null;
  private paints = 0;
  private firstPaintMs: number | null = null;
  private maxBufferWaitMs = 0;
  private maxSchedulerDelayMs = 0;
  private peakQueuedCharacters = 0;
  private maxPresentationWaitMs = 0;
  private maxDisplayGapMs = 0;
  private bufferUnderruns = 0;
  private tailDrainMs: number | null = null;

  constructor(
    readonly streamId: string,
    private readonly clock: FrameClock,
    private readonly paint: PaintCallback,
    limit = kStreamTextLimit,
  ) {
    this.startedAt = clock.now();
    this.lastTick = this.startedAt;
    this.buffer = new StreamViewModel(streamId, clock, (snapshot) => this.bufferPainted(snapshot), limit);
  }

  receive(message: StreamMessage): void {
    if (this.disposed || this.terminal !== null || this.phase !== "streaming") return;
    const chunksBefore = this.buffer.snapshot().metrics.receivedChunks;
    this.buffer.receive(message);
    const after = this.buffer.snapshot();
    if (after.metrics.receivedChunks > chunksBefore) this.noteArrival((message.text as string).length);
    if (isFinal(after.phase)) {
      this.terminal = after.phase;
      this.error = after.error;
      if (after.phase === "completed") this.completedAt = this.clock.now();
      else this.phase = after.phase;
    }
  }

  private noteArrival(units: number): void {
    const now = this.clock.now();
    const gap = this.lastDeltaAt === null ? null : now - this.lastDeltaAt;
    this.lastDeltaAt = now;
    this.steadyArrivals = gap !== null && gap >= 8 && gap < 750 ? this.steadyArrivals + 1 : 0;
    if (gap === null || gap >= 120) {
      this.burstUnits = 0;
      if (gap !== null) this.burstInterval = Math.min(3_500, Math.max(150, gap + 200));
    }
    this.burstUnits += units;
    this.receivedUnits += units;
    this.peakQueuedCharacters = Math.max(this.peakQueuedCharacters, this.receivedUnits - this.shown.length);
    const last = this.arrivals[this.arrivals.length - 1];
    if (last && now - last.at < 16) {
      last.end = this.receivedUnits;
    } else {
      this.arrivals.push({ end: this.receivedUnits, at: now });
      if (this.arrivals.length > kMaxArrivals) {
        this.arrivals[1].at = this.arrivals[0].at;
        this.arrivals.shift();
      }
    }
  }

  private waitingPrefix(allowance: number): number {
    return graphemeSafePrefix(this.available.slice(this.shown.length), allowance, this.terminal === null);
  }

  private bufferPainted(snapshot: StreamSnapshot): void {
    const now = this.clock.now();
    if (this.waitingPrefix(Number.POSITIVE_INFINITY) === 0) {
      this.credit = 0;
      this.lastTick = now;
    }
    if (this.dryAt !== null && snapshot.text.length > this.available.length) {
      if (now - this.dryAt >= 250) this.bufferUnderruns += 1;
      this.dryAt = null;
    }
    this.available = snapshot.text;
    if (isFinal(snapshot.phase) && this.terminal !== "cancelled" && this.terminal !== "failed") {
      this.terminal = snapshot.phase;
    }
    if (this.error === null) this.error = snapshot.error;
    this.requestPaint();
  }

  private requestPaint(): void {
    if (this.cancelPaint || this.disposed) return;
    this.paintRequestedAt = this.clock.now();
    this.cancelPaint = this.clock.schedule(() => {
      this.cancelPaint = null;
      if (!this.disposed) this.present(this.clock.now());
    });
  }

  /** How many units this paint may show, before grapheme rounding. */
  private allowance(t: number, elapsed: number, remaining: number): number {
    const rate = Math.max(8, this.burstUnits / (this.burstInterval / 1000), remaining / 2.8);
    this.credit += (elapsed * rate) / 1000;
    let allowance = Math.floor(this.credit);
    if (this.steadyArrivals >= 4) allowance = remaining;
    if (this.shown.length === 0) allowance = Math.max(allowance, 1);
    if (this.completedAt !== null) {
      const left = kTailDrainMs - (t - this.completedAt);
      allowance = Math.max(allowance, left <= kFrameMs ? remaining : Math.ceil((remaining * elapsed) / left));
    }
    for (const arrival of this.arrivals) {
      if (t - arrival.at < kMaxHoldMs) break;
      allowance = Math.max(allowance, arrival.end - this.shown.length);
    }
    return allowance;
  }

  private present(t: number): void {
    const elapsed = Math.max(0, t - this.lastTick);
    this.lastTick = t;
    const wait = t - this.paintRequestedAt;
    this.maxBufferWaitMs = Math.max(this.maxBufferWaitMs, wait);
    this.maxSchedulerDelayMs = Math.max(this.maxSchedulerDelayMs, wait - kFrameMs);
    if (this.terminal !== null && this.available.length < this.receivedUnits) {
      this.requestPaint();
      return;
    }
    const remaining = this.available.slice(this.shown.length);
    const showAll = this.terminal === "cancelled" || this.terminal === "failed" || !this.clock.visible();
    const allowance = this.allowance(t, elapsed, remaining.length);
    const count = showAll ? remaining.length : graphemeSafePrefix(remaining, allowance, this.terminal === null);
    if (count > 0) this.show(t, remaining.slice(0, count));
    if (this.terminal !== null && this.shown.length === this.available.length && this.available.length === this.receivedUnits) {
      this.phase = this.terminal;
      if (this.completedAt !== null && this.tailDrainMs === null) this.tailDrainMs = t - this.completedAt;
    }
    if (count > 0 || isFinal(this.phase)) this.paint(this.snapshot());
    if (this.phase !== "streaming") return;
    if (this.waitingPrefix(Number.POSITIVE_INFINITY) > 0) this.requestPaint();
    else if (this.terminal === null && this.dryAt === null) this.dryAt = t;
  }

  private show(t: number, piece: string): void {
    if (this.lastShownAt !== null) this.maxDisplayGapMs = Math.max(this.maxDisplayGapMs, t - this.lastShownAt);
    this.lastShownAt = t;
    if (this.firstPaintMs === null) this.firstPaintMs = t - this.startedAt;
    const oldest = this.arrivals[0];
    if (oldest) this.maxPresentationWaitMs = Math.max(this.maxPresentationWaitMs, t - oldest.at);
    this.shown += piece;
    this.credit = Math.max(0, this.credit - piece.length);
    let drop = 0;
    while (drop < this.arrivals.length && this.arrivals[drop].end <= this.shown.length) drop += 1;
    if (drop > 0) this.arrivals.splice(0, drop);
    this.paints += 1;
  }

  cancel(): void {
    this.stop("cancelled", null);
  }

  disconnect(): void {
    this.stop("failed", kStreamEndedEarly);
  }

  private stop(phase: StreamPhase, error: string | null): void {
    if (this.disposed || this.phase !== "streaming") return;
    const next = this.terminal === "failed" ? "failed" : phase;
    this.terminal = next;
    this.phase = next;
    if (this.error === null) this.error = error;
    if (phase === "cancelled") this.buffer.cancel();
    else this.buffer.disconnect();
    this.available = this.buffer.snapshot().text;
    this.requestPaint();
  }

  snapshot(): StreamSnapshot {
    const metrics: StreamMetrics = {
      ...this.buffer.snapshot().metrics,
      paints: this.paints,
      firstPaintMs: this.firstPaintMs,
      maxBufferWaitMs: this.maxBufferWaitMs,
      maxSchedulerDelayMs: this.maxSchedulerDelayMs,
      peakQueuedCharacters: this.peakQueuedCharacters,
      pacingEnabled: true,
      maxPresentationWaitMs: this.maxPresentationWaitMs,
      maxDisplayGapMs: this.maxDisplayGapMs,
      bufferUnderruns: this.bufferUnderruns,
      tailDrainMs: this.tailDrainMs,
    };
    return { text: this.shown, phase: this.phase, error: this.error, metrics };
  }

  dispose(): void {
    this.disposed = true;
    this.cancelPaint?.();
    this.cancelPaint = null;
    this.buffer.dispose();
  }
}
