// The classify-and-clarify loop of a chat turn. Each round asks the service to classify the text; the
// reply is either a question to answer first (with a pending, unsigned intent), a signed confirmed
// intent, or a clarifying question whose answer becomes the next round's text. A reply that breaks
// one of these shapes ends the loop before any further call.

import { field, isRecord, recordField, textField, type Rec } from "./fields";
import { kMaxInputBytes, utf8Length } from "./inputRule";

export type ResolverPhase = "classifying" | "clarifying" | "question-first" | "confirmed" | "cancelled" | "failed";

export interface ResolverState {
  phase: ResolverPhase;
  round: number;
}

export type ResolveResult =
  | { kind: "confirmed"; rawIntent: string; permission: Rec }
  | { kind: "question-first"; rawIntent: string; pending: Rec; questionReceipt: string }
  | { kind: "cancelled" };

/** One classification round: the text and the service's clarification inputs of the round before. */
export type AnalyzeFunction = (text: string, inputs: unknown[] | null, signal: AbortSignal) => Promise<unknown>;

export interface ResolverView {
  /** Asks the user; resolves to the answer, or undefined when none comes. */
  ask(prompt: string, signal: AbortSignal): Promise<string | undefined>;
}

export const kResolverBusy = "A request is already active";
export const kIntentLimit = "Intent must contain 1–16384 UTF-8 bytes; no truncation";
export const kInvalidQuestionFirst = "Invalid question-first permission boundary";
export const kUnsignedPermission = "Kovra did not return a signed permission";
export const kClarificationUnsupported = "Kovra clarification response is incomplete or unsupported";
export const kClarificationLimit = "Clarification exceeds the intent limit; no truncation";
export const kResolverCancelled = "Kovra request cancelled";

/** The resolver's cancellation error: every wait rejects with it at once on abort. */
export function resolverCancellation(): Error {
  const error = new Error(kResolverCancelled);
  error.name = "AbortError";
  return error;
}

function withinLimit(text: string): boolean {
  return text.trim() !== "" && utf8Length(text) <= kMaxInputBytes;
}

/** A confirmed intent the worker may run with: signed, schema 2, confirmed, not ambiguous. */
export function isSignedIntent(intent: unknown): intent is Rec {
  return (
    isRecord(intent) &&
    !!intent.execution_binding &&
    intent.schema_version === 2 &&
    intent.status === "CONFIRMED" &&
    intent.intent_class !== "AMBIGUOUS"
  );
}

function questionFirstResult(reply: unknown, text: string): ResolveResult {
  const pending = recordField(reply, "pending_intent");
  const receipt = textField(reply, "question_first_receipt");
  if (
    field(reply, "status") !== "QUESTION_FIRST_PENDING" ||
    field(reply, "confirmed_intent") != null ||
    !pending ||
    pending.execution_binding != null ||
    receipt === null ||
    !receipt.startsWith("q2.")
  ) {
    throw new Error(kInvalidQuestionFirst);
  }
  return { kind: "question-first", rawIntent: textField(reply, "resolved_raw_intent") ?? text, pending, questionReceipt: receipt };
}

function confirmedResult(reply: unknown, text: string): ResolveResult {
  const intent = field(reply, "confirmed_intent");
  if (field(reply, "status") !== "CONFIRMED" || field(reply, "intent_class") === "AMBIGUOUS" || !isSignedIntent(intent)) {
    throw new Error(kUnsignedPermission);
  }
  return { kind: "confirmed", rawIntent: textField(reply, "resolved_raw_intent") ?? text, permission: intent };
}

export class IntentResolver {
  private controller: AbortController | null = null;

  constructor(
    private readonly analyze: AnalyzeFunction,
    private readonly view: ResolverView,
    private readonly onState: (state: ResolverState) => void = () => {},
  ) {}

  async resolve(text: string, signal?: AbortSignal): Promise<ResolveResult> {
    if (this.controller) throw new Error(kResolverBusy);
    if (!withinLimit(text)) throw new Error(kIntentLimit);
    const controller = new AbortController();
    this.controller = controller;
    const forward = () => controller.abort();
    if (signal?.aborted) controller.abort();
    signal?.addEventListener("abort", forward, { once: true });
    let round = 0;
    try {
      let current = text;
      let inputs: unknown[] | null = null;
      for (;;) {
        this.onState({ phase: "classifying", round });
        const reply = await this.race(this.analyze(current, inputs, controller.signal), controller.signal);
        if (field(reply, "question_first") === true) {
          const result = questionFirstResult(reply, current);
          this.onState({ phase: "question-first", round });
          return result;
        }
        if (field(reply, "confirmed_intent") != null) {
          const result = confirmedResult(reply, current);
          this.onState({ phase: "confirmed", round });
          return result;
        }
        const prompt = textField(recordField(reply, "clarification"), "prompt");
        const nextInputs = field(reply, "clarification_inputs");
        if (field(reply, "clarification_mode") !== "AI_REANALYZE" || prompt === null || !Array.isArray(nextInputs)) {
          throw new Error(kClarificationUnsupported);
        }
        this.onState({ phase: "clarifying", round });
        const answer = await this.race(this.view.ask(prompt, controller.signal), controller.signal);
        if (answer === undefined) {
          this.onState({ phase: "cancelled", round });
          return { kind: "cancelled" };
        }
        if (!withinLimit(answer)) throw new Error(kClarificationLimit);
        current = answer;
        inputs = nextInputs;
        round += 1;
      }
    } catch (failure) {
      this.onState({ phase: "failed", round });
      throw failure;
    } finally {
      signal?.removeEventListener("abort", forward);
      this.controller = null;
    }
  }

  cancel(): void {
    this.controller?.abort();
  }

  /** The wait, or the cancellation error at once when the resolver is aborted first. */
  private race<T>(wait: Promise<T>, signal: AbortSignal): Promise<T> {
    if (signal.aborted) {
      wait.catch(() => {});
      return Promise.reject(resolverCancellation());
    }
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => reject(resolverCancellation());
      signal.addEventListener("abort", onAbort, { once: true });
      wait.then(
        (value) => {
          signal.removeEventListener("abort", onAbort);
          resolve(value);
        },
        (error) => {
          signal.removeEventListener("abort", onAbort);
          reject(error);
        },
      );
    });
  }
}
