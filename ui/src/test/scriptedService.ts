// A scripted Kovra service on the fake bridge for the chat driver's tests: each route answers from a
// queue of steps, a step may hold until the request is cancelled, and a scripted user answers the
// prompts the session puts. Test-only; nothing of the product imports it.

import { bridge } from "./installFakeBridge";
import { taskFrameClock } from "./manualFrameClock";
import type { ChatSnapshot, SendOptions } from "../chat/chatTypes";
import { kRouteAnalyze, kRouteAnswer, kRouteAnswerQuestionFirst, kRouteConsent, kRouteWeb, ServiceTransport } from "../chat/serviceClient";
import { ChatSession } from "../chat/turnDriver";

export { kRouteAnalyze, kRouteAnswer, kRouteAnswerQuestionFirst, kRouteConsent, kRouteWeb };

export const cancelledError = { status: null, code: "CANCELLED", message: "ยกเลิกคำขอแล้ว", outcome: "unknown", body: null };

/** One answer of a route: a reply, a failure, or a hold until the request is cancelled. */
export interface Step {
  reply?: unknown;
  fail?: unknown;
  /** Stream only: answer text sent as deltas before the reply or the failure. */
  deltas?: string[];
  /** Progress stages the desktop reports before the reply or the failure. */
  progress?: string[];
  /** Stream only: false when the desktop fails before it opens the stream, which then sends no "started". */
  opened?: boolean;
  /** Hold the request open; `onHold` runs once it is held (the test cancels from there). */
  hold?: boolean;
}

export type Script = Partial<Record<string, Step[]>>;

export interface Run {
  session: ChatSession;
  snapshots: ChatSnapshot[];
  final: ChatSnapshot;
  /** The bodies sent, in order, with their routes. */
  sent: { route: string; body: Record<string, unknown> }[];
  cancels: string[];
}

export interface RunOptions {
  text?: string;
  options?: Partial<SendOptions>;
  /** Answers to the prompts, in order; a missing answer leaves the prompt waiting. */
  replies?: string[];
  /** Called when a step holds, or when a prompt waits without an answer left. */
  onHold?: (session: ChatSession) => void;
}

export const baseOptions: SendOptions = { model: "glm-5.3-flash", effort: "high", mode: "manual", webEnabled: false };

/** Drives one turn through the script and returns what the session published. */
export async function runTurn(script: Script, run: RunOptions = {}): Promise<Run> {
  bridge.reset();
  let ids = 0;
  const queues: Record<string, Step[]> = {};
  for (const [route, steps] of Object.entries(script)) queues[route] = [...(steps ?? [])];
  const held = new Map<string, (failure: unknown) => void>();
  const cancels: string[] = [];
  const snapshots: ChatSnapshot[] = [];
  const replies = [...(run.replies ?? [])];
  let session!: ChatSession;
  const hold = () => setTimeout(() => run.onHold?.(session), 0);

  const answer = (args: Record<string, unknown>, stream: boolean) => {
    const route = args.route as string;
    const step = queues[route]?.shift();
    if (!step) return Promise.reject({ status: null, code: "NO_SCRIPT", message: route, outcome: "not_sent", body: null });
    const requestId = args.requestId as string;
    const channel = bridge.channel(args);
    for (const stage of step.progress ?? []) channel.send({ event: "progress", stage });
    if (stream && step.opened !== false) {
      channel.send({ streamId: requestId, sequence: 0, event: "started", text: null });
      (step.deltas ?? []).forEach((text, sequence) => channel.send({ streamId: requestId, sequence, event: "delta", text }));
    }
    if (step.hold) {
      hold();
      return new Promise((_resolve, reject) => held.set(requestId, reject));
    }
    if (step.fail !== undefined) return Promise.reject(step.fail);
    return Promise.resolve(stream ? { body: step.reply, timing: { totalMs: 1 } } : { body: step.reply, totalMs: 1 });
  };
  bridge.handlers.api_post = (args) => answer(args, false);
  bridge.handlers.api_stream = (args) => answer(args, true);
  bridge.handlers.cancel_api_request = (args) => {
    const requestId = args.requestId as string;
    cancels.push(requestId);
    held.get(requestId)?.(cancelledError);
    return null;
  };

  let prompted: string | null = null;
  session = new ChatSession(
    new ServiceTransport({ clock: taskFrameClock(false), newRequestId: () => `request-${++ids}` }),
    (snapshot) => {
      snapshots.push(snapshot);
      if (snapshot.prompt === null || snapshot.prompt === prompted) return;
      prompted = snapshot.prompt;
      const reply = replies.shift();
      setTimeout(() => (reply === undefined ? run.onHold?.(session) : session.submitReply(reply)), 0);
    },
    { now: () => snapshots.length },
  );
  await session.send(run.text ?? "เพิ่มปุ่มบันทึก", "project-1", "session-1", { ...baseOptions, ...run.options });
  const sent = [...bridge.commands("api_post"), ...bridge.commands("api_stream")]
    .sort((a, b) => Number(String(a.requestId).split("-")[1]) - Number(String(b.requestId).split("-")[1]))
    .map((args) => ({ route: args.route as string, body: args.body as Record<string, unknown> }));
  return { session, snapshots, final: session.snapshot(), sent, cancels };
}

// ---- replies of the scripted service ----

export const autoEffort = { authority: "SERVER_AUTO_EFFORT", schema_version: 1, resolved_effort: "medium" };

export const signedIntent = {
  schema_version: 2,
  status: "CONFIRMED",
  intent_class: "CODE_CHANGE",
  execution_binding: "binding-1",
  requires_mutation: true,
  auto_effort: autoEffort,
};

export const classifierUsage = { input_tokens: 100, output_tokens: 10, provider_attempts: 1 };

export function confirmed(extra: Record<string, unknown> = {}): Step {
  return {
    reply: {
      status: "CONFIRMED",
      confirmed_intent: signedIntent,
      intent_class: "CODE_CHANGE",
      classifier_usage: classifierUsage,
      evk_applied: true,
      ...extra,
    },
  };
}

export function clarify(prompt: string, inputs: unknown[]): Step {
  return {
    reply: {
      clarification_mode: "AI_REANALYZE",
      clarification: { prompt },
      clarification_inputs: inputs,
      classifier_usage: classifierUsage,
    },
  };
}

export const pendingIntent = { schema_version: 2, status: "PENDING", intent_class: "QUESTION", auto_effort: autoEffort };

export const questionFirst: Step = {
  reply: {
    question_first: true,
    status: "QUESTION_FIRST_PENDING",
    pending_intent: pendingIntent,
    question_first_receipt: "q2.receipt",
    classifier_usage: classifierUsage,
  },
};

export function questionAnswer(extra: Record<string, unknown> = {}): Step {
  return {
    deltas: ["คำตอบ", "ก่อนทำ"],
    reply: {
      answer: "คำตอบก่อนทำ",
      answer_receipt: "qa2.receipt",
      confirmation_prompt: "ให้ทำต่อไหม (Y/N)",
      question_usage: { input_tokens: 50, output_tokens: 5, provider_attempts: 1 },
      ...extra,
    },
  };
}

export const consentConfirmed: Step = { reply: { status: "CONFIRMED", confirmed_intent: signedIntent } };

export const workerUsage = {
  input_tokens: 1_000,
  output_tokens: 200,
  provider_attempts: 1,
  input_tokens_evk: 10,
  input_tokens_source: 500,
  generation_effort: "high",
};

export function workerResult(extra: Record<string, unknown> = {}): Step {
  return {
    deltas: ["เพิ่ม", "ปุ่มแล้ว"],
    reply: {
      answer: "เพิ่มปุ่มแล้ว",
      turn_usage: workerUsage,
      desktop_proposal_id: "proposal-1",
      desktop_health: { status: "PASSED", message: "Build และ Test ผ่าน" },
      ...extra,
    },
  };
}

export function apiError(code: string, outcome: string, body: unknown = null, status: number | null = null) {
  return { status, code, message: `failure ${code}`, outcome, body };
}

/** The entries of a snapshot as [role, state, text] rows, for one readable comparison. */
export function entryRows(snapshot: ChatSnapshot): [string, string, string][] {
  return snapshot.entries.map((entry) => [entry.role, entry.state, entry.text]);
}
