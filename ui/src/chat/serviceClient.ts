// The two command shapes a chat turn reaches the Kovra service through (`api_post` and the streamed
// `api_stream`) and the five service routes the page uses. Each call follows the service-call
// pattern of the bridge: a fresh request id, one cancel on abort, no retry.

import { serviceCall, type IpcTransport } from "../bridge";
import { runStreamCommand, type StreamRunOptions } from "./runStreamCommand";
import type { ProgressEvent, StreamCallbacks } from "./streamTypes";

export type ProgressHandler = (message: ProgressEvent) => void;

export interface ServiceTransportOptions extends StreamRunOptions {
  ipc?: IpcTransport;
}

function isProgress(message: unknown): message is ProgressEvent {
  return (
    typeof message === "object" &&
    message !== null &&
    (message as Record<string, unknown>).event === "progress" &&
    typeof (message as Record<string, unknown>).stage === "string"
  );
}

function replyBody(reply: unknown): unknown {
  return typeof reply === "object" && reply !== null ? (reply as Record<string, unknown>).body : undefined;
}

export class ServiceTransport {
  private readonly options: ServiceTransportOptions;

  constructor(options: ServiceTransportOptions = {}) {
    this.options = options;
  }

  /** `api_post`; only progress messages reach `onProgress`, and only until the signal aborts. */
  async post(route: string, body: unknown, signal?: AbortSignal, onProgress?: ProgressHandler): Promise<unknown> {
    const reply = await serviceCall<unknown, unknown>(
      "api_post",
      { route, body },
      {
        signal,
        dropResultAfterAbort: true,
        newRequestId: this.options.newRequestId,
        onMessage: (message) => {
          if (signal?.aborted || !isProgress(message)) return;
          onProgress?.(message);
        },
      },
      this.options.ipc,
    );
    return replyBody(reply);
  }

  /** `api_stream`, paced, through the one streamed-command runner. */
  stream(route: string, body: unknown, signal: AbortSignal | undefined, callbacks: StreamCallbacks): Promise<unknown> {
    return runStreamCommand("api_stream", { route, body }, signal, callbacks, true, {
      ...this.options,
      transport: this.options.ipc,
    });
  }
}

export const kRouteAnalyze = "/v1/intent/analyze-ai";
export const kRouteWeb = "/v1/web/execute";
export const kRouteConsent = "/v1/intent/confirm-question-command";
export const kRouteAnswer = "/v1/chat/completions/stream";
export const kRouteAnswerQuestionFirst = "/v1/intent/answer-question/stream";

export const kMissingPermission = "Missing signed Kovra permission";

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** The worker may only run with a signed, confirmed, unambiguous intent. */
export function hasSignedPermission(body: unknown): boolean {
  const intent = record(record(body)?.confirmed_intent);
  return !!intent && !!intent.execution_binding && intent.status === "CONFIRMED" && intent.intent_class !== "AMBIGUOUS";
}

export class ServiceClient {
  constructor(private readonly transport: ServiceTransport) {}

  analyze(body: unknown, signal?: AbortSignal, onProgress?: ProgressHandler): Promise<unknown> {
    return this.transport.post(kRouteAnalyze, body, signal, onProgress);
  }

  web(body: unknown, signal?: AbortSignal): Promise<unknown> {
    return this.transport.post(kRouteWeb, body, signal);
  }

  consent(body: unknown, signal?: AbortSignal): Promise<unknown> {
    return this.transport.post(kRouteConsent, body, signal);
  }

  answer(body: unknown, signal: AbortSignal | undefined, callbacks: StreamCallbacks): Promise<unknown> {
    if (!hasSignedPermission(body)) return Promise.reject(new Error(kMissingPermission));
    return this.transport.stream(kRouteAnswer, body, signal, callbacks);
  }

  answerQuestionFirst(body: unknown, signal: AbortSignal | undefined, callbacks: StreamCallbacks): Promise<unknown> {
    return this.transport.stream(kRouteAnswerQuestionFirst, body, signal, callbacks);
  }
}
