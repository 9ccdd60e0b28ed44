// The ordered, bounded text buffer of one stream: it refuses a gap in the numbering and text past its
// bound, and merges every change between two display frames into one paint, so a long answer that
// arrives in many small pieces costs one paint a frame.

import {
  kStreamEndedEarly,
  kStreamGap,
  kStreamOverLimit,
  kStreamTextLimit,
  type FrameClock,
  type StreamMessage,
  type StreamMetrics,
  type StreamModel,
  type StreamPhase,
  type StreamSnapshot,
} from "./streamTypes";

/** A frame is 1000/60 ms; a paint later than this counts as scheduler delay. */
export const kFrameMs = 17;

export type PaintCallback = (snapshot: StreamSnapshot) => void;

export class StreamViewModel implements StreamModel {
  private expectedSequence = 0;
  private pending = "";
  private text = "";
  private phase: StreamPhase = "streaming";
  private error: string | null = null;
  private paintRequestedAt: number | null = null;
  private lastDeltaAt: number | null = null;
  private disposed = false;
  private cancelPaint: (() => void) | null = null;
  private readonly startedAt: number;
  private readonly metrics: StreamMetrics = {
    receivedChunks: 0,
    paints: 0,
    firstReceivedMs: null,
    firstPaintMs: null,
    maxReceiveGapMs: 0,
    maxBufferWaitMs: 0,
    maxSchedulerDelayMs: 0,
    peakQueuedCharacters: 0,
  };

  constructor(
    readonly streamId: string,
    private readonly clock: FrameClock,
    private readonly paint: PaintCallback,
    private readonly limit = kStreamTextLimit,
  ) {
    this.startedAt = clock.now();
  }

  receive(message: StreamMessage): void {
    if (this.disposed || this.phase !== "streaming" || message.streamId !== this.streamId) return;
    if (!Number.isSafeInteger(message.sequence) || message.sequence !== this.expectedSequence) {
      this.stop("failed", kStreamGap);
      return;
    }
    this.expectedSequence += 1;
    switch (message.event) {
      case "delta":
        if (!this.takeDelta(message.text)) return;
        break;
      case "complete":
        this.phase = "completed";
        break;
      case "cancelled":
        this.phase = "cancelled";
        break;
      case "error":
        this.phase = "failed";
        this.error = typeof message.message === "string" ? message.message : null;
        break;
      default:
        break;
    }
    this.requestPaint();
  }

  /** Takes a delta's text; false when nothing is left to paint (an empty text, or the stream failed). */
  private takeDelta(text: unknown): boolean {
    if (typeof text !== "string" || this.text.length + this.pending.length + text.length > this.limit) {
      this.stop("failed", kStreamOverLimit);
      return false;
    }
    if (text.length === 0) return false;
    const now = this.clock.now();
    this.metrics.receivedChunks += 1;
    if (this.lastDeltaAt !== null) {
      this.metrics.maxReceiveGapMs = Math.max(this.metrics.maxReceiveGapMs, now - this.lastDeltaAt);
    } else {
      this.metrics.firstReceivedMs = now - this.startedAt;
    }
    this.lastDeltaAt = now;
    this.pending += text;
    this.metrics.peakQueuedCharacters = Math.max(this.metrics.peakQueuedCharacters, this.pending.length);
    return true;
  }

  cancel(): void {
    if (this.phase === "streaming") this.stop("cancelled", null);
  }

  disconnect(): void {
    if (this.phase === "streaming") this.stop("failed", kStreamEndedEarly);
  }

  snapshot(): StreamSnapshot {
    return { text: this.text, phase: this.phase, error: this.error, metrics: { ...this.metrics } };
  }

  dispose(): void {
    this.disposed = true;
    this.pending = "";
    this.cancelPaint?.();
    this.cancelPaint = null;
  }

  private stop(phase: StreamPhase, error: string | null): void {
    this.phase = phase;
    this.error = error;
    this.requestPaint();
  }

  private requestPaint(): void {
    if (this.cancelPaint || this.disposed) return;
    this.paintRequestedAt = this.clock.now();
    this.cancelPaint = this.clock.schedule(() => this.runPaint());
  }

  private runPaint(): void {
    this.cancelPaint = null;
    if (this.disposed) return;
    const now = this.clock.now();
    const wait = now - (this.paintRequestedAt ?? now);
    this.metrics.maxBufferWaitMs = Math.max(this.metrics.maxBufferWaitMs, wait);
    this.metrics.maxSchedulerDelayMs = Math.max(this.metrics.maxSchedulerDelayMs, wait - kFrameMs);
    if (this.pending.length > 0) {
      this.text += this.pending;
      this.pending = "";
      if (this.metrics.firstPaintMs === null) this.metrics.firstPaintMs = now - this.startedAt;
    }
    this.metrics.paints += 1;
    this.paint(this.snapshot());
  }
}
