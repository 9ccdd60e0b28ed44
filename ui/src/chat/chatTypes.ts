// The records a chat turn is shown by: the chat entries, the per-phase usage receipts and totals, the
// progress items and the snapshot the chat view and the token usage panel render. Snapshots are
// copies; a view never changes the session through them.

import type { AnswerTiming } from "./streamTypes";
import type { TextLog } from "./textLog";

export type EntryRole = "user" | "kovra";

export type EntryState = "complete" | "notice" | "streaming" | "partial" | "failed" | "cancelled";

export interface ChatEntry {
  /** 1, 2, 3 ... in order of creation, never reused within a session. */
  id: number;
  role: EntryRole;
  text: string;
  /**
   * While the text has only grown by streamed pieces: the same text kept as those pieces (it may
   * already hold more than this entry's `text`), so a view reads what is new without reading the
   * whole text. Gone once the text is set any other way.
   */
  streamed?: TextLog;
  state: EntryState;
  /** The current progress label of a streaming entry. */
  statusText?: string;
  /** Attachment names of a user entry. */
  attachments?: string[];
  /** The source list of a web notice, as the service sent it. */
  webSources?: unknown[];
  fileOutputId?: string;
  /** The proposal's health check record (`desktop_health`). */
  health?: Record<string, unknown>;
  proposalId?: string;
  /** On the notice that follows a result that needed a change: the proposal it refers to. */
  proposalNoticeFor?: string;
}

/** The service phases whose usage is counted. */
export type UsagePhase = "web" | "classifier" | "question" | "worker";

/** The service phases that report progress. */
export type ProgressPhase = "classifier" | "question" | "worker";

/** One phase's usage: not called, or reported with the reply's usage object (empty when none came). */
export type PhaseReceipt = { state: "not-called" } | { state: "reported"; receipt: Record<string, unknown> };

export interface ProgressItem {
  stage: string;
  label: string;
  phase: ProgressPhase;
  durationMs: number | null;
  files: number | null;
}

export interface BlockedRequest {
  rawIntent: string;
  message: string;
}

export interface CaseGuidance {
  authority: "SERVER_CONFIRMED_CASE_GUIDANCE";
  message: string;
  limitations: string;
}

export interface UsageComponents {
  evk: number | null;
  shortNote: number | null;
  source: number | null;
  tools: number | null;
  system: number | null;
  contract: number | null;
  sourceReads: number | null;
  documentReads: number | null;
  documentBytes: number | null;
}

/** What a repair turn's worker reported about its scope; for display only. */
export interface RepairObservation {
  files: number | null;
  sections: number | null;
  sourceBytes: number | null;
  changes: number | null;
  changedFiles: number | null;
  replacedBytes: number | null;
  replacementBytes: number | null;
  filesOver: number | null;
  sectionsOver: number | null;
  changesOver: number | null;
  estimatedInput: number | null;
  estimatedInputOver: number | null;
  referenceInput: number | null;
  actualInput: number | null;
  actualInputOver: number | null;
  planValidated: boolean;
  localReport: string | null;
}

/** Totals over a list of phase receipts; null means unknown. */
export interface UsageTotals {
  inputTokens: number | null;
  outputTokens: number | null;
  providerAttempts: number | null;
  components: UsageComponents;
  /** The usage object the components were read from (the worker's, else the question's), or null. */
  componentReceipt: Record<string, unknown> | null;
  repairObservation: RepairObservation | null;
}

export type TurnStatus = "complete" | "failed" | "cancelled";

/** One finished turn. */
export interface UsageHistoryEntry {
  /** The turn's number (see `currentTurn`); null for a turn no classification answered. */
  turn: number | null;
  model: string;
  effort: string;
  status: TurnStatus;
  inputTokens: number | null;
  outputTokens: number | null;
  providerAttempts: number | null;
  repairObservation: RepairObservation | null;
}

export type EffortMode = "auto" | "manual";

/** The session's state; published in every snapshot. */
export interface ChatSessionState {
  busy: boolean;
  /** The Thai status line ("พร้อม" when idle). */
  phase: string;
  /** Page-clock time when the phase last changed. */
  phaseAt: number;
  /** The question that waits for the user's reply. */
  prompt: string | null;
  progress: ProgressItem[];
  blockedRequest: BlockedRequest | null;
  /** The failure of the last turn: an `ApiError`, an `Error` or a record {code, message, outcome, body}. */
  error: unknown;
  caseGuidance: CaseGuidance[];
  effortMode: EffortMode;
  /** The service's automatic-effort record (`auto_effort`). */
  effortResolution: Record<string, unknown> | null;
  actualEffort: string | null;
  classifierEffort: string | null;
  classifierMs: number;
  answerTiming: AnswerTiming | null;
  intentClass: string | null;
  evk: boolean | null;
}

export interface PhaseInputs {
  web: number | null;
  classifier: number | null;
  question: number | null;
  worker: number | null;
}

export interface ChatSnapshot extends ChatSessionState {
  entries: ChatEntry[];
  /**
   * The number of the running turn, else of the last one: the project's input turn its requests
   * carry once the classification has answered (the view's own count where the desktop keeps none);
   * null before that, and before the first turn.
   */
  currentTurn: number | null;
  /** Searches before the worker plus searches while coding; null when either is unknown. */
  webSearchRequests: number | null;
  usageHistory: UsageHistoryEntry[];
  phaseInputs: PhaseInputs;
  usage: UsageTotals;
}

/** The options of one `send`. */
export interface SendOptions {
  model: string;
  effort: string;
  mode?: EffortMode;
  webEnabled?: boolean;
  webRenderEnabled?: boolean;
  evidenceId?: string | null;
  attachmentNames?: string[];
  attachmentOutput?: boolean;
}

/** A failure the driver raises itself, shaped like the service's error record. */
export interface TurnFailure {
  code: string;
  message: string;
  outcome: string;
  body: unknown;
}

/** The page clock the session stamps its phase changes with. */
export interface SessionClock {
  now(): number;
}
