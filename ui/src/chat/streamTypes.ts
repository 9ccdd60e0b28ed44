// The records a streamed answer is described by on the page: the channel messages the native side
// sends, the page clock the view models paint by, and the snapshot a paint hands to its view.

/** One numbered message of a stream; only "delta" messages use up a number. */
export interface StreamMessage {
  streamId: string;
  sequence: number;
  event: string;
  text?: string | null;
  /** The failure text of an "error" message of a fixture stream. */
  message?: string;
}

/** Progress of service work; carries no sequence. */
export interface ProgressEvent {
  event: "progress";
  stage: string;
  durationMs?: number;
  files?: number;
}

export type StreamPhase = "streaming" | "completed" | "cancelled" | "failed";

/** Measures of one stream view model; every time is milliseconds since the model was created. */
export interface StreamMetrics {
  receivedChunks: number;
  paints: number;
  firstReceivedMs: number | null;
  firstPaintMs: number | null;
  maxReceiveGapMs: number;
  maxBufferWaitMs: number;
  maxSchedulerDelayMs: number;
  peakQueuedCharacters: number;
  /** The fields below are set by the paced presenter only. */
  pacingEnabled?: boolean;
  maxPresentationWaitMs?: number;
  maxDisplayGapMs?: number;
  bufferUnderruns?: number;
  tailDrainMs?: number | null;
}

/** What a paint hands to the view. */
export interface StreamSnapshot {
  text: string;
  phase: StreamPhase;
  error: string | null;
  metrics: StreamMetrics;
}

/** The page clock both view models paint by; tests give a manual one. */
export interface FrameClock {
  now(): number;
  /** False while the page is hidden. */
  visible(): boolean;
  /** Runs `run` once at the next display frame or after 100 ms, whichever comes first; returns its cancel. */
  schedule(run: () => void): () => void;
}

/** The operations a stream view model offers, paced or not. */
export interface StreamModel {
  receive(message: StreamMessage): void;
  cancel(): void;
  disconnect(): void;
  snapshot(): StreamSnapshot;
  dispose(): void;
}

/** The timing record handed to `onTiming`: the native side's `timing` and the page's measures. */
export interface AnswerTiming {
  network: unknown;
  render: StreamMetrics;
  presentationPending?: boolean;
}

export interface StreamCallbacks {
  onProgress?: (message: ProgressEvent) => void;
  onStarted?: (message: StreamMessage) => void;
  /** Newly shown text. */
  onDelta?: (text: string) => void;
  /** The result body, before the remaining text has been shown. */
  onReceipt?: (body: unknown) => void;
  onDraining?: () => void;
  onTiming?: (timing: AnswerTiming, body: unknown) => void;
}

export const kStreamGap = "ลำดับ stream ไม่ต่อเนื่อง";
export const kStreamOverLimit = "Stream เกินขอบเขต preview";
export const kStreamEndedEarly = "Stream สิ้นสุดก่อนรายงานผลครบ";
export const kStreamIncomplete = "Stream ไม่ครบ";
/** Largest text a stream view model holds, in UTF-16 code units. */
export const kStreamTextLimit = 2_097_152;
