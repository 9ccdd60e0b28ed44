// The page-side driver of one chat: it runs each turn (classification with clarification rounds, the
// question-first answer and its confirmation, the permitted web step, the coding stream), keeps the
// chat entries, the prompt that waits for the user, the progress labels, the blocked request and the
// token usage of every phase, and publishes a copy of all of it after every change. No React here:
// the chat view renders the snapshots and forwards the user's input.

import { cancellationError } from "../bridge";
import { rateLimitWait } from "../errors/errorMessage";
import { pressCommands, type PressCommands } from "../errors/answeredPress";
import type {
  BlockedRequest,
  ChatEntry,
  ChatSessionState,
  ChatSnapshot,
  ProgressPhase,
  SendOptions,
  SessionClock,
  UsageHistoryEntry,
} from "./chatTypes";
import { count, field, integerIn, isRecord, recordField, textField, type Rec } from "./fields";
import { checkAutoEffort, guidanceList } from "./classificationReply";
import { IntentResolver, isSignedIntent, type ResolveResult } from "./intentResolver";
import { validateInput } from "./inputRule";
import { progressLabel } from "./progressLabels";
import { ServiceClient, ServiceTransport } from "./serviceClient";
import type { ProgressEvent, StreamCallbacks } from "./streamTypes";
import { TextLog } from "./textLog";
import { copyEntry, freshReceipts, initialState, replaceText, type Turn, type TurnReceipts } from "./turnRecord";
import {
  kBlockedInConfirmation,
  kBlockedInQuestion,
  kCancelBlockedPhase,
  kCancelledPhase,
  kClassifyingPhase,
  kConsentCancelled,
  kConsentPhase,
  kDrainingPhase,
  kFailedPhase,
  kIdle,
  kIncompletePermission,
  kNoAnswerReceipt,
  kNoConfirmationPrompt,
  kNoFinalAnswer,
  kNoPrompt,
  kNotSentPhase,
  kPreparingStatus,
  kPromptPhase,
  kQuestionPhase,
  kRevisePhase,
  kStoppedWhilePreparing,
  kTurnActive,
  kWebNotice,
  kWebPhase,
  kWorkerPhase,
} from "./turnTexts";
import {
  notCalled,
  phaseInput,
  repairObservation,
  reported,
  sumKnown,
  usageTotals,
  withRepairSums,
  withUsageOf,
} from "./usage";
import {
  codeWebSourcesNotice,
  finalEntryText,
  hasServerError,
  healthFailed,
  kCodeWebDeclined,
  memoryNotice,
  mutationNotice,
  planFailure,
  rejectedResult,
  searchCount,
} from "./workerResult";

export type ChangeCallback = (snapshot: ChatSnapshot) => void;

const pageClock: SessionClock = { now: () => performance.now() };

type StreamKind = "question" | "worker";

/** The failure's body, whatever shape the failure came in. */
function failureBody(failure: unknown): unknown {
  return field(failure, "body");
}

export class ChatSession {
  private state: ChatSessionState = initialState();
  private entries: ChatEntry[] = [];
  private usageHistory: UsageHistoryEntry[] = [];
  private nextEntryId = 1;
  private turn: Turn | null = null;
  /** The usage of the running turn, or of the last one. */
  private receipts: TurnReceipts = freshReceipts();
  private searches: { before: number | null; coding: number | null } = { before: 0, coding: 0 };
  private componentReceipt: Rec | null = null;
  private waiting: ((answer: string | undefined) => void) | null = null;
  private disposed = false;
  private readonly client: ServiceClient;

  constructor(
    transport: ServiceTransport = new ServiceTransport(),
    private readonly onChange: ChangeCallback = () => {},
    private readonly clock: SessionClock = pageClock,
  ) {
    this.client = new ServiceClient(transport);
    this.state.phaseAt = clock.now();
  }

  /** Runs one turn; rejects only when it cannot start, every later failure ends in `error`. */
  async send(
    text: string,
    projectId: string,
    sessionId: string,
    options: SendOptions,
    press: PressCommands = pressCommands(),
  ): Promise<void> {
    if (this.disposed || this.state.busy) throw new Error(kTurnActive);
    if (this.state.blockedRequest) throw new Error(this.state.blockedRequest.message);
    validateInput(text);
    const turn = this.startTurn(text, projectId, options, press);
    try {
      await this.runTurn(turn, text, sessionId);
    } catch (failure) {
      this.failTurn(turn, failure);
    } finally {
      this.finishTurn(turn);
    }
  }

  /** Answers the waiting prompt. */
  submitReply(text: string): void {
    const waiting = this.waiting;
    if (!waiting) throw new Error(kNoPrompt);
    validateInput(text);
    this.addEntry({ role: "user", text, state: "complete" });
    this.state.prompt = null;
    this.waiting = null;
    waiting(text);
    this.publish();
  }

  /** Aborts the running turn. */
  cancel(): void {
    this.turn?.controller.abort();
  }

  /** Cancels the turn and forgets the waiting prompt; the session publishes nothing afterwards. */
  dispose(): void {
    this.cancel();
    this.waiting = null;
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

  snapshot(): ChatSnapshot {
    const { web, classifier, question, worker, repair } = this.receipts;
    const all = [web, ...classifier, question, worker, repair];
    const history = this.usageHistory.length;
    return {
      ...this.state,
      progress: this.state.progress.map((item) => ({ ...item })),
      blockedRequest: this.state.blockedRequest && { ...this.state.blockedRequest },
      caseGuidance: this.state.caseGuidance.map((item) => ({ ...item })),
      effortResolution: this.state.effortResolution && { ...this.state.effortResolution },
      answerTiming: this.state.answerTiming && { ...this.state.answerTiming },
      entries: this.entries.map(copyEntry),
      currentTurn: this.state.busy ? (this.turn?.number ?? null) : history > 0 ? this.usageHistory[history - 1].turn : null,
      webSearchRequests: sumKnown([this.searches.before, this.searches.coding]),
      usageHistory: this.usageHistory.map((item) => ({ ...item })),
      phaseInputs: {
        web: phaseInput([web]),
        classifier: phaseInput(classifier),
        question: phaseInput([question]),
        worker: phaseInput([worker, repair]),
      },
      usage: usageTotals(all, this.componentReceipt, repairObservation(this.workerUsage())),
    };
  }

  // ---- the turn ----

  private startTurn(text: string, projectId: string, options: SendOptions, press: PressCommands): Turn {
    const turn: Turn = {
      controller: new AbortController(),
      options,
      projectId,
      receipts: freshReceipts(),
      webRequestId: null,
      healthFailed: false,
      blocking: null,
      press,
      unsent: false,
      userEntry: null,
      number: null,
      before: {
        state: this.state,
        receipts: this.receipts,
        searches: this.searches,
        componentReceipt: this.componentReceipt,
      },
      ended: false,
    };
    this.turn = turn;
    this.receipts = turn.receipts;
    this.searches = { before: 0, coding: 0 };
    this.componentReceipt = null;
    this.state = {
      ...initialState(),
      busy: true,
      effortMode: options.mode ?? "manual",
    };
    this.setPhase(kClassifyingPhase);
    const attachments = options.attachmentNames?.length ? [...options.attachmentNames] : undefined;
    turn.userEntry = this.addEntry({ role: "user", text, state: "complete", ...(attachments ? { attachments } : {}) });
    this.publish();
    return turn;
  }

  private async runTurn(turn: Turn, text: string, sessionId: string): Promise<void> {
    const signal = turn.controller.signal;
    const resolver = new IntentResolver(
      (current, inputs, roundSignal) => this.analyzeRound(turn, current, inputs, roundSignal),
      { ask: (prompt, askSignal) => this.ask(prompt, askSignal) },
      (state) => {
        if (state.phase !== "classifying") return;
        this.setPhase(kClassifyingPhase);
        this.publish();
      },
    );
    const resolved = await resolver.resolve(text, signal);
    if (resolved.kind === "cancelled") return;
    const granted = resolved.kind === "question-first" ? await this.questionFirst(turn, resolved) : resolved;
    if (!granted) return;
    const { rawIntent, permission } = granted;
    this.state.effortResolution = recordField(permission, "auto_effort");
    const webEvidenceId = turn.webRequestId !== null ? await this.webStep(turn, rawIntent, permission) : null;
    const result = await this.streamPhase(turn, "worker", {
      ...(webEvidenceId !== null ? { web_evidence_id: webEvidenceId } : {}),
      project_id: turn.projectId,
      session_id: sessionId,
      raw_intent: rawIntent,
      effort_mode: this.state.effortMode,
      confirmed_intent: permission,
      images: [],
      handoff_context: null,
      raw_files: [],
      current_files: [],
      runtime_evidence: null,
      budget: { max_input_tokens: 20_000 },
      context_routes: [],
    });
    if (permission.requires_mutation === true) {
      const proposalId = textField(result, "desktop_proposal_id");
      this.addEntry({
        role: "kovra",
        text: mutationNotice(result),
        state: "notice",
        ...(proposalId ? { proposalNoticeFor: proposalId } : {}),
      });
    }
  }

  /** One classification round. */
  private async analyzeRound(turn: Turn, text: string, inputs: unknown[] | null, signal: AbortSignal): Promise<unknown> {
    const { options } = turn;
    turn.receipts.classifier.push(reported({}));
    const startedAt = this.clock.now();
    try {
      const reply = await this.client.analyze(
        {
          project_id: turn.projectId,
          raw_intent: text,
          attachment_output: options.attachmentOutput === true,
          reference_input: false,
          web_enabled: options.webEnabled === true,
          ...(options.evidenceId ? { evidence_id: options.evidenceId } : {}),
          effort_mode: this.state.effortMode,
          clarification_inputs: inputs ?? [],
          candidates: [],
          source_files: [],
          current_files: [],
          context_routes: [],
        },
        signal,
        (message) => this.progress(turn, "classifier", message, null),
      );
      turn.press.noteAnswer();
      this.readClassification(turn, reply);
      this.readTurnNumber(turn, reply);
      if (this.state.effortMode === "auto") checkAutoEffort(reply);
      return reply;
    } catch (failure) {
      // A round cancelled with its turn may answer after the turn ended; its usage is settled then.
      if (!turn.ended) this.recordFailureUsage(turn, "classifier", failure);
      throw failure;
    } finally {
      if (!turn.ended) {
        this.state.classifierMs += this.clock.now() - startedAt;
        this.publish();
      }
    }
  }

  private readClassification(turn: Turn, reply: unknown): void {
    turn.webRequestId = textField(reply, "desktop_web_request_id");
    turn.receipts.classifier[turn.receipts.classifier.length - 1] = reported(field(reply, "classifier_usage"));
    this.state.classifierEffort = textField(reply, "classifier_effort");
    this.state.effortResolution = recordField(reply, "effort_resolution");
    this.state.caseGuidance = guidanceList(field(reply, "case_guidance"));
    this.state.intentClass = textField(reply, "intent_class");
    const evk = field(reply, "evk_applied");
    if (typeof evk === "boolean") this.state.evk = evk;
  }

  /**
   * Every answered classification moves the project's input turn on, and the rest of the turn carries
   * the number of the last one. Without it (no project memory kept for this turn) the view counts.
   */
  private readTurnNumber(turn: Turn, reply: unknown): void {
    const given = integerIn(field(reply, "desktop_input_turn"), 1, Number.MAX_SAFE_INTEGER);
    if (given !== null) turn.number = given;
    else turn.number ??= this.usageHistory.length + 1;
  }

  /** The answer to the question first, then the user's confirmation until the service grants or ends. */
  private async questionFirst(
    turn: Turn,
    resolved: Extract<ResolveResult, { kind: "question-first" }>,
  ): Promise<{ rawIntent: string; permission: Rec } | null> {
    const signal = turn.controller.signal;
    turn.blocking = { rawIntent: resolved.rawIntent, inQuestion: true };
    const base = {
      project_id: turn.projectId,
      raw_intent: resolved.rawIntent,
      pending_intent: resolved.pending,
      question_first_receipt: resolved.questionReceipt,
    };
    const answer = await this.streamPhase(turn, "question", { ...base, current_files: [], images: [] });
    const answerReceipt = textField(answer, "answer_receipt");
    let prompt = textField(answer, "confirmation_prompt");
    if (answerReceipt === null || !answerReceipt.startsWith("qa2.") || prompt === null) throw new Error(kNoAnswerReceipt);
    turn.blocking.inQuestion = false;
    for (;;) {
      const response = await this.ask(prompt, signal);
      if (response === undefined || signal.aborted) return null;
      this.setPhase(kConsentPhase);
      this.publish();
      const reply = await this.client.consent({ ...base, answer_receipt: answerReceipt, user_response: response }, signal);
      const status = field(reply, "status");
      if (status === "CANCELLED") {
        this.addEntry({ role: "kovra", text: textField(reply, "message") || kConsentCancelled, state: "notice" });
        return null;
      }
      if (status === "NEEDS_CONFIRMATION") {
        prompt = textField(reply, "confirmation_prompt");
        if (prompt === null) throw new Error(kNoConfirmationPrompt);
        continue;
      }
      const intent = field(reply, "confirmed_intent");
      if (status !== "CONFIRMED" || !isSignedIntent(intent)) throw new Error(kIncompletePermission);
      const evk = field(reply, "evk_applied");
      if (typeof evk === "boolean") this.state.evk = evk;
      turn.blocking = null;
      return { rawIntent: textField(reply, "resolved_raw_intent") ?? resolved.rawIntent, permission: intent };
    }
  }

  /** The permitted web step; returns the evidence id the worker refers to. */
  private async webStep(turn: Turn, rawIntent: string, permission: Rec): Promise<string | null> {
    const { options } = turn;
    this.setPhase(kWebPhase);
    this.publish();
    try {
      const reply = await this.client.web(
        {
          project_id: turn.projectId,
          raw_intent: rawIntent,
          confirmed_intent: permission,
          desktop_web_request_id: turn.webRequestId,
          user_web_consent: options.webEnabled === true,
          user_javascript_consent: options.webEnabled === true && options.webRenderEnabled === true,
        },
        turn.controller.signal,
      );
      const usage = field(reply, "web_usage");
      turn.receipts.web = isRecord(usage) ? reported(usage) : notCalled;
      this.searches.before = searchCount(field(usage, "search_requests"));
      const searches = this.searches.before;
      const sources = field(reply, "web_sources");
      this.addEntry({
        role: "kovra",
        text: kWebNotice + (searches !== null ? ` · ค้นเว็บ ${searches} ครั้ง` : ""),
        state: "notice",
        webSources: Array.isArray(sources) ? [...sources] : [],
      });
      return textField(reply, "desktop_web_evidence_id");
    } catch (failure) {
      const usage = field(failureBody(failure), "web_usage");
      turn.receipts.web = isRecord(usage)
        ? reported(usage)
        : field(failure, "outcome") === "not_sent"
          ? notCalled
          : reported({});
      this.searches.before = searchCount(field(usage, "search_requests"));
      throw failure;
    }
  }

  /** A streamed phase: the question-first answer or the coding worker. Resolves to the result body. */
  private async streamPhase(turn: Turn, kind: StreamKind, body: Rec): Promise<Rec> {
    const signal = turn.controller.signal;
    turn.receipts[kind] = reported({});
    const entry = this.addEntry({
      role: "kovra",
      text: "",
      streamed: new TextLog(),
      state: "streaming",
      statusText: kPreparingStatus,
    });
    this.setPhase(kind === "question" ? kQuestionPhase : kWorkerPhase);
    this.publish();
    let receiptRead = false;
    let answering = false;
    // The desktop reports "sending_request" just before it sends the phase's request, and "started"
    // once the service took it: a failure before either (while the turn's sources or environment were
    // prepared) left the phase's AI not called, whatever the turn's earlier commands reached.
    let requested = false;
    const callbacks: StreamCallbacks = {
      onProgress: (message) => {
        if (message.stage === "sending_request") requested = true;
        this.progress(turn, kind, message, entry);
      },
      onStarted: () => {
        requested = true;
        this.progress(turn, kind, { event: "progress", stage: "server_received" }, entry);
      },
      onDelta: (piece) => {
        if (!answering) {
          answering = true;
          this.progress(turn, kind, { event: "progress", stage: "answer_started" }, entry);
        }
        entry.text += piece;
        entry.streamed?.append(piece);
        this.publish();
      },
      onTiming: (timing) => {
        this.state.answerTiming = timing;
        this.publish();
      },
      onDraining: () => {
        this.setPhase(kDrainingPhase);
        this.publish();
      },
      onReceipt: (result) => {
        receiptRead = true;
        this.readUsage(turn, kind, result);
        if (kind === "worker") this.readCodingSearch(result);
        this.publish();
      },
    };
    try {
      const result =
        kind === "question"
          ? await this.client.answerQuestionFirst(body, signal, callbacks)
          : await this.client.answer(body, signal, callbacks);
      if (signal.aborted) throw cancellationError();
      if (!isRecord(result) || typeof result.answer !== "string" || result.answer.trim() === "") {
        throw new Error(kNoFinalAnswer);
      }
      receiptRead = true;
      this.readUsage(turn, kind, result);
      this.finishEntry(turn, kind, entry, result);
      return result;
    } catch (failure) {
      this.streamFailed(turn, kind, entry, failure, receiptRead, requested);
      throw failure;
    } finally {
      this.publish();
    }
  }

  /** The answer entry after a result, and the phase's failure when the result is refused. */
  private finishEntry(turn: Turn, kind: StreamKind, entry: ChatEntry, result: Rec): void {
    const final = finalEntryText(result, entry.text);
    replaceText(entry, final.text);
    entry.state = "complete";
    delete entry.statusText;
    if (kind === "question") return;
    if (hasServerError(result)) {
      const rejected = rejectedResult(result);
      entry.state = "failed";
      if (final.retained) {
        if (rejected.text) this.addEntry({ role: "kovra", text: rejected.text, state: "notice" });
      } else {
        replaceText(entry, rejected.text);
      }
      throw rejected.failure;
    }
    const planError = planFailure(result);
    if (planError) {
      entry.state = "failed";
      throw planError;
    }
    const fileOutputId = textField(result, "desktop_file_output_id");
    if (fileOutputId) entry.fileOutputId = fileOutputId;
    const health = recordField(result, "desktop_health");
    if (health) entry.health = { ...health };
    const proposalId = textField(result, "desktop_proposal_id");
    if (proposalId) entry.proposalId = proposalId;
    turn.healthFailed = healthFailed(result);
    const memory = memoryNotice(result);
    if (memory) this.addEntry({ role: "kovra", text: memory, state: "notice" });
  }

  /** The answer entry after a stream that failed or was cancelled. */
  private streamFailed(
    turn: Turn,
    kind: StreamKind,
    entry: ChatEntry,
    failure: unknown,
    receiptRead: boolean,
    requested: boolean,
  ): void {
    const aborted = turn.controller.signal.aborted;
    const body = failureBody(failure);
    if (!receiptRead) {
      const guidance = recordField(body, "server_failure_guidance");
      const draft = textField(recordField(body, "desktop_retained_draft"), "text");
      if (guidance?.authority === "SERVER_PROVIDER_FAILURE") {
        const message = textField(guidance, "message");
        if (message) {
          if (entry.text === "") replaceText(entry, message);
          else this.addEntry({ role: "kovra", text: message, state: "notice" });
        }
        const usageMessage = textField(guidance, "usage_message");
        if (usageMessage) this.addEntry({ role: "kovra", text: usageMessage, state: "notice" });
      } else if (draft) {
        replaceText(entry, draft);
        const path = textField(recordField(body, "desktop_draft_storage"), "path");
        if (path) this.addEntry({ role: "kovra", text: `Received preview saved: ${path}`, state: "notice" });
      }
      this.recordFailureUsage(turn, kind, failure, requested);
    }
    if (aborted) entry.state = "cancelled";
    else if (entry.state !== "failed") entry.state = entry.text !== "" ? "partial" : "failed";
    if (entry.text === "") {
      const code = field(failure, "code");
      replaceText(
        entry,
        aborted
          ? kCancelledPhase
          : field(failure, "outcome") === "not_sent"
            ? "หยุดก่อนส่งคำขอ — ยังไม่ได้เรียก AI ขั้นนี้"
            : !requested
              ? kStoppedWhilePreparing
              : code === "CODE_WEB_SEARCH_FAILED"
              ? "AI ขอค้นข้อมูลก่อนส่งแผนโค้ด แต่การค้นไม่สำเร็จ"
              : "หยุดก่อนรับข้อความแรก",
      );
    }
    delete entry.statusText;
  }

  /** The usage a phase's result reports. */
  private readUsage(turn: Turn, kind: StreamKind, result: unknown): void {
    if (kind === "question") {
      const usage = field(result, "question_usage");
      turn.receipts.question = reported(usage);
      if (isRecord(usage) && turn.receipts.worker.state === "not-called") this.componentReceipt = { ...usage };
      return;
    }
    const usage = recordField(result, "turn_usage");
    turn.receipts.worker = reported(usage);
    const repairUsage = recordField(result, "desktop_repair_usage");
    const repaired = field(result, "desktop_repair_attempted") === true;
    turn.receipts.repair = repaired ? reported(repairUsage) : notCalled;
    this.componentReceipt = usage && repaired ? withRepairSums(usage, repairUsage ?? {}) : usage ? { ...usage } : null;
    const effort = textField(usage, "generation_effort");
    if (effort !== null) this.state.actualEffort = effort;
  }

  private readCodingSearch(result: unknown): void {
    this.searches.coding = searchCount(field(result, "code_web_searches"));
    if (field(result, "code_web_declined") === true) {
      this.addEntry({ role: "kovra", text: kCodeWebDeclined, state: "notice" });
    }
    const sources = codeWebSourcesNotice(result);
    if (sources) this.addEntry({ role: "kovra", text: sources.text, state: "notice", webSources: sources.sources });
  }

  /**
   * The usage of a phase that failed: the failure's own receipt, else not called or reported empty.
   * `requested` is false for a streamed phase that failed before its request was sent.
   */
  private recordFailureUsage(turn: Turn, phase: ProgressPhase, failure: unknown, requested = true): void {
    if (phase === "worker" && field(failure, "code") === "CODE_WEB_SEARCH_FAILED") this.searches.coding = null;
    const key = { classifier: "classifier_usage", question: "question_usage", worker: "turn_usage" }[phase];
    const usage = field(failureBody(failure), key);
    const receipt = isRecord(usage)
      ? reported(usage)
      : !requested || field(failure, "outcome") === "not_sent" || rateLimitWait(failure) !== null
        ? notCalled
        : reported({});
    if (phase === "classifier") turn.receipts.classifier[turn.receipts.classifier.length - 1] = receipt;
    else turn.receipts[phase] = receipt;
  }

  private progress(turn: Turn, phase: ProgressPhase, message: ProgressEvent, entry: ChatEntry | null): void {
    if (turn.ended || turn !== this.turn || turn.controller.signal.aborted) return;
    const label = progressLabel(message.stage, phase);
    if (label === undefined) return;
    const durationMs = count(message.durationMs);
    this.state.progress.push({
      stage: message.stage,
      label,
      phase,
      durationMs,
      files: integerIn(message.files, 0, Number.MAX_SAFE_INTEGER),
    });
    this.setPhase(label);
    if (entry && entry.state === "streaming") entry.statusText = label;
    this.publish();
  }

  private failTurn(turn: Turn, failure: unknown): void {
    if (turn.controller.signal.aborted) {
      this.setPhase(kCancelledPhase);
      return;
    }
    // "Not sent" is said of the turn only while no request of its press reached the service: each
    // command says how far its own requests got, but only the press knows how far the earlier got.
    const reached = turn.press.reached();
    const notSent = !reached && field(failure, "outcome") === "not_sent";
    turn.unsent = notSent;
    this.state.error = reached ? turn.press.after(failure) : failure;
    this.setPhase(notSent ? kNotSentPhase : kFailedPhase);
    if (turn.blocking) {
      this.state.blockedRequest = {
        rawIntent: turn.blocking.rawIntent,
        message: turn.blocking.inQuestion ? kBlockedInQuestion : kBlockedInConfirmation,
      };
    }
  }

  private finishTurn(turn: Turn): void {
    turn.ended = true;
    const aborted = turn.controller.signal.aborted;
    if (turn.unsent && !aborted) {
      this.takeBackUnsent(turn);
      return;
    }
    const { options } = turn;
    const totals = this.snapshot().usage;
    const resolved = textField(this.state.effortResolution, "resolved_effort");
    this.usageHistory.push({
      turn: turn.number,
      model: options.model,
      effort: this.state.actualEffort ?? (this.state.effortMode === "auto" ? (resolved ?? "auto") : options.effort),
      status: aborted ? "cancelled" : this.state.error !== null || turn.healthFailed ? "failed" : "complete",
      inputTokens: totals.inputTokens,
      outputTokens: totals.outputTokens,
      providerAttempts: totals.providerAttempts,
      repairObservation: totals.repairObservation,
    });
    this.waiting = null;
    this.state.prompt = null;
    this.state.busy = false;
    if (aborted) this.setPhase(kCancelledPhase);
    else if (this.state.error === null) this.setPhase(kIdle);
    if (this.turn === turn) this.turn = null;
    this.publish();
  }

  /**
   * A turn none of whose requests reached the service is no turn of the conversation: its message
   * goes back out of the history (the composer still holds it, and a send from there is the same
   * message again, not a second one), the usage panel counts no turn for it and shows the last sent
   * turn's figures again. The failure and its "not sent" phase stay to say what happened.
   */
  private takeBackUnsent(turn: Turn): void {
    this.entries = this.entries.filter((entry) => entry !== turn.userEntry);
    const { state, receipts, searches, componentReceipt } = turn.before;
    this.receipts = receipts;
    this.searches = searches;
    this.componentReceipt = componentReceipt;
    this.state = { ...withUsageOf(this.state, state), busy: false, prompt: null };
    this.waiting = null;
    if (this.turn === turn) this.turn = null;
    this.publish();
  }

  // ---- prompts, entries and publishing ----

  /** Puts a question to the user; resolves to the answer, or undefined on abort. */
  private ask(prompt: string, signal: AbortSignal): Promise<string | undefined> {
    if (signal.aborted) return Promise.resolve(undefined);
    this.state.prompt = prompt;
    this.setPhase(kPromptPhase);
    this.addEntry({ role: "kovra", text: prompt, state: "notice" });
    this.publish();
    return new Promise((resolve) => {
      const onAbort = () => {
        if (this.waiting === settle) this.waiting = null;
        resolve(undefined);
      };
      const settle = (answer: string | undefined) => {
        signal.removeEventListener("abort", onAbort);
        resolve(answer);
      };
      this.waiting = settle;
      signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  private addEntry(entry: Omit<ChatEntry, "id">): ChatEntry {
    const added: ChatEntry = { id: this.nextEntryId++, ...entry };
    this.entries.push(added);
    return added;
  }

  private workerUsage(): Rec | null {
    const worker = this.receipts.worker;
    return worker.state === "reported" ? worker.receipt : null;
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

  private publish(): void {
    if (!this.disposed) this.onChange(this.snapshot());
  }
}
