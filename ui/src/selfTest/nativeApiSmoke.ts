// The API self-test of "--api-smoke": the whole road of a service request (page, native side,
// loopback fixture service and back) for JSON, streamed answers, a broken stream, a gateway failure,
// the direct question probe and cancels in every phase, and that no key reaches the page.

import { Channel, invoke, isApiError, type IpcTransport } from "../bridge";
import { getApiStatus } from "../connection/api";
import { probeQuestionStream } from "../chat/runStreamCommand";
import { kRouteAnalyze, kRouteAnswer, ServiceTransport } from "../chat/serviceClient";
import type { AnswerTiming } from "../chat/streamTypes";
import { refused, type Checks, type Measurements } from "./checks";

export const kThaiSample = "ภาษาไทย 👩🏽‍💻";
export const kDirectAnswer = "คำตอบโดยตรง ไทย 👩🏽‍💻";
const kPartial = "partial";
/** The beginning that every placeholder key of fixture mode shares. */
const kPlaceholderPrefix = "fixture-";
const kStreamScenarios = ["burst", "idle", "disconnect", "gateway"] as const;
const kReleaseWaitMs = 150;

const record = (value: unknown): Record<string, unknown> =>
  typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};

export async function runNativeApiSmoke(
  transport?: IpcTransport,
): Promise<{ checks: Checks; measurements: Measurements }> {
  const checks: Checks = {};
  const measurements: Measurements = {};
  const service = new ServiceTransport({ ipc: transport });

  const status = await getApiStatus(transport);
  checks.apiCredentialStatusOnly =
    status.kovraKey === true && status.providerKey === true && !JSON.stringify(status).includes(kPlaceholderPrefix);

  const analyzed = record(await service.post(kRouteAnalyze, { raw_intent: kThaiSample }));
  checks.apiNativeJson = analyzed.echo === kThaiSample;

  for (const scenario of kStreamScenarios) {
    const element = document.createElement("pre");
    document.body.append(element);
    let text = "";
    let timing: AnswerTiming | undefined;
    const check = `api${scenario[0].toUpperCase()}${scenario.slice(1)}`;
    try {
      const body = record(
        await service.stream(kRouteAnswer, { raw_intent: scenario }, undefined, {
          onDelta: (chunk) => {
            text += chunk;
            element.append(document.createTextNode(chunk));
          },
          onTiming: (last) => {
            timing = last;
          },
        }),
      );
      checks[check] =
        (scenario === "burst" || scenario === "idle") &&
        body.answer === kThaiSample &&
        text === body.answer &&
        element.textContent === text;
    } catch (error) {
      checks[check] =
        scenario === "disconnect"
          ? text === kPartial
          : scenario === "gateway" && isApiError(error) && error.status === 502;
    }
    measurements[scenario] = timing === undefined ? { textLength: text.length } : { textLength: text.length, timing };
    element.remove();
  }

  let probeText = "";
  try {
    const collect = { onDelta: (chunk: string) => (probeText += chunk) };
    const probe = record(await probeQuestionStream("probe-question", undefined, collect, "auto", true, { transport }));
    checks.directQuestionProbe =
      probe.answer === kDirectAnswer && probeText === kDirectAnswer && probe.providerAttempts === 1;
  } catch {
    checks.directQuestionProbe = false;
  }
  let probeTiming: AnswerTiming | undefined;
  try {
    const keep = { onTiming: (last: AnswerTiming) => (probeTiming = last) };
    await probeQuestionStream("probe-question", undefined, keep, "http1", true, { transport });
    const network = record(probeTiming?.network);
    checks.directHttp1Protocol = network.httpVersion === "HTTP/1.1" && network.requestProtocol === "http1";
  } catch {
    checks.directHttp1Protocol = false;
  }
  checks.directRejectsEmpty = await refused(probeQuestionStream("", undefined, {}, "auto", true, { transport }));

  const cancel = new AbortController();
  let cancelText = "";
  try {
    await service.stream(kRouteAnswer, { raw_intent: "cancel" }, cancel.signal, {
      onDelta: (chunk) => {
        cancelText += chunk;
        cancel.abort();
      },
    });
    checks.apiCancel = false;
  } catch {
    checks.apiCancel = cancel.signal.aborted && cancelText === kPartial;
  }

  const raceId = crypto.randomUUID();
  await invoke("cancel_api_request", { requestId: raceId }, transport).catch(() => {});
  try {
    await invoke(
      "api_post",
      {
        onEvent: new Channel(transport),
        requestId: raceId,
        route: kRouteAnalyze,
        body: { raw_intent: "must-not-dispatch" },
      },
      transport,
    );
    checks.apiCancelStartRace = false;
  } catch (error) {
    checks.apiCancelStartRace = isApiError(error) && error.code === "CANCELLED" && error.outcome === "not_sent";
  }

  const preaborted = new AbortController();
  preaborted.abort();
  checks.apiPreabort = await refused(
    service.post(kRouteAnalyze, { raw_intent: "must-not-dispatch" }, preaborted.signal),
  );

  await new Promise((resolve) => setTimeout(resolve, kReleaseWaitMs));
  checks.apiJobsReleased = (await getApiStatus(transport)).activeRequests === 0;

  if (analyzed.source_fixture) {
    try {
      const { runNativeSourceSmoke } = await import("./nativeSourceSmoke");
      Object.assign(checks, await runNativeSourceSmoke(service, measurements, transport));
    } catch (error) {
      checks.sourceFixtureException = false;
      const code = record(error).code;
      measurements.sourceError = { code: typeof code === "string" && code !== "" ? code : "UNKNOWN" };
    }
  }
  return { checks, measurements };
}
