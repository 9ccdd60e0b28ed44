// What the chat driver keeps for one turn and what it starts a session from: the record of the turn in
// progress (its controller, options, usage receipts, press and what the usage panel showed before it),
// the session's first state and the copies of entries it publishes.

import type { PressCommands } from "../errors/answeredPress";
import type { ChatEntry, ChatSessionState, PhaseReceipt, SendOptions } from "./chatTypes";
import type { Rec } from "./fields";
import { kIdle } from "./turnTexts";
import { notCalled } from "./usage";

export function initialState(): ChatSessionState {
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

/** Sets an entry's text other than by a streamed piece: its pieces no longer spell it. */
export function replaceText(entry: ChatEntry, text: string): void {
  if (text === entry.text) return;
  entry.text = text;
  delete entry.streamed;
}

export function copyEntry(entry: ChatEntry): ChatEntry {
  const copy = { ...entry };
  if (entry.attachments) copy.attachments = [...entry.attachments];
  if (entry.webSources) copy.webSources = [...entry.webSources];
  if (entry.health) copy.health = { ...entry.health };
  return copy;
}

/** The usage receipts of one turn, one list per phase (classification has one per round). */
export interface TurnReceipts {
  web: PhaseReceipt;
  classifier: PhaseReceipt[];
  question: PhaseReceipt;
  worker: PhaseReceipt;
  repair: PhaseReceipt;
}

export function freshReceipts(): TurnReceipts {
  return { web: notCalled, classifier: [], question: notCalled, worker: notCalled, repair: notCalled };
}

/** Everything that lives for one turn only. */
export interface Turn {
  controller: AbortController;
  options: SendOptions;
  projectId: string;
  receipts: TurnReceipts;
  webRequestId: string | null;
  healthFailed: boolean;
  /** Set on the question-first path until the service confirmed: a failure then blocks the request. */
  blocking: { rawIntent: string; inQuestion: boolean } | null;
  /**
   * The press the turn belongs to: the turn alone, or a repair's fix request whose model the service
   * confirmed before the turn. It is marked when a command of the turn is answered (a classification
   * round; every later command of a turn follows one), and once a request of the press reached the
   * service, no failure of the turn left nothing there. A failure within one command is settled
   * natively, where its requests are known.
   */
  press: PressCommands;
  /** The turn failed before any of its requests reached the service: nothing of it was sent. */
  unsent: boolean;
  /** The user's entry the turn began with. */
  userEntry: ChatEntry | null;
  /**
   * The turn's number: the project's input turn the desktop gave the classification (the number its
   * requests carry, counted over the project's whole history, not this chat view's), else, where the
   * desktop keeps no such count, the view's own count; null until a classification has answered.
   */
  number: number | null;
  /** What the usage panel showed before the turn: an unsent turn gives it back. */
  before: UsageBefore;
  ended: boolean;
}

/** The usage of the last sent turn, as the session held it when a new turn began. */
export interface UsageBefore {
  state: ChatSessionState;
  receipts: TurnReceipts;
  searches: { before: number | null; coding: number | null };
  componentReceipt: Rec | null;
}
