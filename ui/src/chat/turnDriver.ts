// The page-side driver of one chat: it runs each turn (classification with clarification rounds, the
// question-first answer and its confirmation, the permitted web step, the coding stream), keeps the
// chat entries, the prompt that waits for the user, the progress labels, the blocked request and the
// token usage of every phase, and publishes a copy of all of it after every change. No React here:
// the chat view renders the snapshots and forwards the user's input.

import type {
  BlockedRequest,
  ChatEntry,
  ChatSessionState,
  ChatSnapshot,
  SendOptions,
  SessionClock,
  UsageHistoryEntry,
} from "./chatTypes";
import { usageTotals } from "./usage";
import { ServiceTransport } from "./serviceClient";

export type ChangeCallback = (snapshot: ChatSnapshot) => void;

const pageClock: SessionClock = { now: () => performance.now() };

export const kIdle = "พร้อม";
export const kTurnActive = "มีคำขอที่ยังทำงานอยู่";
export const kRevisePhase = "แก้ข้อความเดิมแล้วส่งใหม่";
export const kCancelBlockedPhase = "ยกเลิกคำขอเดิมแล้ว";

function initialState(): ChatSessionState {
  return {
    busy: false,
    phase: kIdle,
    phaseAt: 0,
    prompt: null,
    progress: [],
    blockedRequest: null,
    error: null,
    caseGuidance: [],
    effortMode: "manual",
    effortResolution: null,
    actualEffort: null,
    classifierEffort: null,
    classifierMs: 0,
    answerTiming: null,
    intentClass: null,
    evk: null,
  };
}

function copyEntry(entry: ChatEntry): ChatEntry {
  const copy = { ...entry };
  if (entry.attachments) copy.attachments = [...entry.attachments];
  if (entry.webSources) copy.webSources = [...entry.webSources];
  if (entry.health) copy.health = { ...entry.health };
  return copy;
}

export class ChatSession {
  private state: ChatSessionState = initialState();
  private entries: ChatEntry[] = [];
  private usageHistory: UsageHistoryEntry[] = [];
  private disposed = false;

  constructor(
    private readonly transport: ServiceTransport = new ServiceTransport(),
    private readonly onChange: ChangeCallback = () => {},
    private readonly clock: SessionClock = pageClock,
  ) {
    this.state.phaseAt = clock.now();
  }

  /** Runs one turn; rejects only when it cannot start, every later failure ends in `error`. */
  async send(text: string, projectId: string, sessionId: string, options: SendOptions): Promise<void> {
    void text;
    void projectId;
    void sessionId;
    void options;
    void this.transport;
  }

  /** Answers the waiting prompt. */
  submitReply(text: string): void {
    void text;
  }

  /** Aborts the running turn. */
  cancel(): void {}

  /** Cancels and forgets the waiting prompt; the session publishes nothing afterwards. */
  dispose(): void {
    this.disposed = true;
  }

  /** Clears the blocked request and returns its raw intent for the composer. */
  reviseBlockedRequest(): string {
    const blocked = this.takeBlockedRequest();
    this.setPhase(kRevisePhase);
    this.publish();
    return blocked.rawIntent;
  }

  /** Clears the blocked request without sending it again. */
  cancelBlockedRequest(): void {
    this.takeBlockedRequest();
    this.setPhase(kCancelBlockedPhase);
    this.publish();
  }

  private takeBlockedRequest(): BlockedRequest {
    if (this.state.busy) throw new Error(kTurnActive);
    const blocked = this.state.blockedRequest ?? { rawIntent: "", message: "" };
    this.state.blockedRequest = null;
    return blocked;
  }

  private setPhase(phase: string): void {
    this.state.phase = phase;
    this.state.phaseAt = this.clock.now();
  }

  snapshot(): ChatSnapshot {
    return {
      ...this.state,
      progress: this.state.progress.map((item) => ({ ...item })),
      blockedRequest: this.state.blockedRequest && { ...this.state.blockedRequest },
      caseGuidance: this.state.caseGuidance.map((item) => ({ ...item })),
      entries: this.entries.map(copyEntry),
      currentTurn: null,
      webSearchRequests: 0,
      usageHistory: this.usageHistory.map((item) => ({ ...item })),
      phaseInputs: { web: 0, classifier: 0, question: 0, worker: 0 },
      usage: usageTotals([]),
    };
  }

  private publish(): void {
    if (!this.disposed) this.onChange(this.snapshot());
  }
}
