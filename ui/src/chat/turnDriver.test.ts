import { describe, expect, it } from "vitest";
import { failureText } from "../bridge";
import {
  apiError,
  baseOptions,
  clarify,
  classifierUsage,
  confirmed,
  consentConfirmed,
  entryRows,
  kRouteAnalyze,
  kRouteAnswer,
  kRouteAnswerQuestionFirst,
  kRouteConsent,
  kRouteWeb,
  pendingIntent,
  questionAnswer,
  questionFirst,
  runTurn,
  signedIntent,
  workerResult,
  workerUsage,
  type Run,
  type RunOptions,
  type Script,
  type Step,
} from "../test/scriptedService";
import { unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import { bridge } from "../test/installFakeBridge";
import { errorMessage } from "../errors/errorMessage";
import { kInputRuleMessage } from "./inputRule";
import { ChatSession } from "./turnDriver";
import {
  kBlockedInConfirmation,
  kBlockedInQuestion,
  kCancelledPhase,
  kFailedPhase,
  kIdle,
  kNoPrompt,
  kNotSentPhase,
  kTurnActive,
} from "./turnTexts";
import { ServiceTransport } from "./serviceClient";
import { kNoProposal, kProposalReady, kRepairNotPassed } from "./workerResult";

const kText = "เพิ่มปุ่มบันทึก";
const analyze = kRouteAnalyze;
const answer = kRouteAnswer;
const question = kRouteAnswerQuestionFirst;
const consent = kRouteConsent;
const web = kRouteWeb;

/** What every case compares: where the turn ended and what it called. */
function outcome(run: Run) {
  const { final } = run;
  return {
    busy: final.busy,
    phase: final.phase,
    error: final.error === null ? null : failureText(final.error),
    code: (final.error as { code?: string } | null)?.code ?? null,
    blocked: final.blockedRequest,
    routes: run.sent.map((call) => call.route),
    rows: entryRows(final),
    status: final.usageHistory.at(-1)?.status,
  };
}

type Expected = Partial<ReturnType<typeof outcome>>;

const userRow: [string, string, string] = ["user", "complete", kText];
const answerRow: [string, string, string] = ["kovra", "complete", "เพิ่มปุ่มแล้ว"];
const healthRow: [string, string, string] = ["kovra", "notice", "Build และ Test ผ่าน"];
const questionRows: [string, string, string][] = [
  ["kovra", "complete", "คำตอบก่อนทำ"],
  ["kovra", "notice", "ให้ทำต่อไหม (Y/N)"],
];
const completed: Expected = { busy: false, phase: kIdle, error: null, blocked: null, status: "complete" };
const failed: Expected = { busy: false, phase: kFailedPhase, status: "failed" };
const cancelled: Expected = { busy: false, phase: kCancelledPhase, error: null, blocked: null, status: "cancelled" };
const questionPath: Script = { [analyze]: [questionFirst], [question]: [questionAnswer()] };

describe("classification", () => {
  it.each<[string, Script, Partial<RunOptions>, Expected]>([
    [
      "a confirmed intent goes straight to the worker",
      { [analyze]: [confirmed()], [answer]: [workerResult()] },
      {},
      { ...completed, routes: [analyze, answer], rows: [userRow, answerRow, healthRow] },
    ],
    [
      "a confirmed intent without its binding is refused",
      { [analyze]: [confirmed({ confirmed_intent: { ...signedIntent, execution_binding: null } })] },
      {},
      { ...failed, error: "Kovra did not return a signed permission", routes: [analyze], rows: [userRow] },
    ],
    [
      "an ambiguous classification is refused",
      { [analyze]: [confirmed({ intent_class: "AMBIGUOUS" })] },
      {},
      { ...failed, error: "Kovra did not return a signed permission", routes: [analyze] },
    ],
    [
      "a question-first reply with a bound intent is refused",
      { [analyze]: [{ reply: { ...(questionFirst.reply as object), pending_intent: { ...pendingIntent, execution_binding: "b" } } }] },
      {},
      { ...failed, error: "Invalid question-first permission boundary", routes: [analyze], blocked: null },
    ],
    [
      "automatic effort needs the service's effort record",
      { [analyze]: [confirmed({ confirmed_intent: { ...signedIntent, auto_effort: null } })] },
      { options: { mode: "auto" } },
      { ...failed, code: "AUTO_EFFORT_MISSING", routes: [analyze] },
    ],
    [
      "an unsupported clarification form is refused",
      { [analyze]: [{ reply: { clarification_mode: "ASK_LATER", clarification: { prompt: "?" } } }] },
      {},
      { ...failed, error: "Kovra clarification response is incomplete or unsupported", routes: [analyze] },
    ],
  ])("%s", async (_name, script, run, expected) => {
    expect(outcome(await runTurn(script, run))).toMatchObject(expected);
  });

  // The desktop reports where the classification's command stands while its requests wait: the turn's
  // first request (the memory context) is being connected and sent, so nothing is classified yet; the
  // classification itself is sent only after it.
  it.each([
    ["connects for the turn's context", ["context_request"], "กำลังเชื่อมต่อ Kovra และขอ context ของโปรเจกต์ · ยังไม่ได้เรียก AI"],
    ["sends the classification", ["context_request", "sending_request"], "กำลังส่งรายชื่อไฟล์และรอ Kovra จำแนกเจตนา"],
  ])("while the desktop %s, the phase says so", async (_name, progress, phase) => {
    let waiting = "";
    await runTurn(
      { [analyze]: [{ progress, hold: true }] },
      {
        onHold: (session) => {
          waiting = session.snapshot().phase;
          session.cancel();
        },
      },
    );
    expect(waiting).toBe(phase);
  });

  it("sends only what the page may send and keeps what the classifier reported", async () => {
    const guidance = { authority: "SERVER_CONFIRMED_CASE_GUIDANCE", message: "m", limitations: "l" };
    const run = await runTurn(
      {
        [analyze]: [confirmed({ case_guidance: [guidance, { ...guidance, authority: "OTHER" }], classifier_effort: "low" })],
        [answer]: [workerResult()],
      },
      { options: { evidenceId: "evidence-1", attachmentNames: ["a.txt"], attachmentOutput: true, webEnabled: true } },
    );
    expect(run.sent[0].body).toEqual({
      project_id: "project-1",
      raw_intent: kText,
      attachment_output: true,
      reference_input: false,
      web_enabled: true,
      evidence_id: "evidence-1",
      effort_mode: "manual",
      clarification_inputs: [],
      candidates: [],
      source_files: [],
      current_files: [],
      context_routes: [],
    });
    expect(run.sent[1].body).toEqual({
      project_id: "project-1",
      session_id: "session-1",
      raw_intent: kText,
      effort_mode: "manual",
      confirmed_intent: signedIntent,
      images: [],
      handoff_context: null,
      raw_files: [],
      current_files: [],
      runtime_evidence: null,
      budget: { max_input_tokens: 20_000 },
      context_routes: [],
    });
    expect(run.final).toMatchObject({
      intentClass: "CODE_CHANGE",
      evk: true,
      classifierEffort: "low",
      caseGuidance: [guidance],
      effortResolution: signedIntent.auto_effort,
      actualEffort: "high",
      currentTurn: 1,
    });
    expect(run.final.entries[0].attachments).toEqual(["a.txt"]);
    expect(run.final.progress.map((item) => item.stage)).toEqual(["server_received", "answer_started"]);
  });
});

describe("clarification", () => {
  it.each([1, 3])("%i rounds each carry the user's answer and the previous inputs", async (rounds) => {
    const steps = Array.from({ length: rounds }, (_unused, round) => clarify(`คำถาม ${round}`, [`input-${round}`]));
    const replies = Array.from({ length: rounds }, (_unused, round) => `คำตอบ ${round}`);
    const run = await runTurn({ [analyze]: [...steps, confirmed()], [answer]: [workerResult()] }, { replies });
    const analyzed = run.sent.filter((call) => call.route === analyze).map((call) => call.body);
    expect(analyzed.map((body) => body.raw_intent)).toEqual([kText, ...replies]);
    expect(analyzed.map((body) => body.clarification_inputs)).toEqual([
      [],
      ...Array.from({ length: rounds }, (_unused, round) => [`input-${round}`]),
    ]);
    expect(run.sent.at(-1)?.body.raw_intent).toBe(replies.at(-1));
    expect(outcome(run)).toMatchObject(completed);
    expect(run.final.phaseInputs.classifier).toBe(classifierUsage.input_tokens * (rounds + 1));
    expect(run.final.entries.slice(1, 3).map((entry) => [entry.role, entry.text])).toEqual([
      ["kovra", "คำถาม 0"],
      ["user", "คำตอบ 0"],
    ]);
  });
});

describe("question first", () => {
  it.each<[string, Script, Expected]>([
    [
      "an answer without its receipt blocks the request",
      { [analyze]: [questionFirst], [question]: [questionAnswer({ answer_receipt: "x.1" })] },
      {
        ...failed,
        error: "Kovra ไม่ส่ง answer receipt และ confirmation prompt",
        blocked: { rawIntent: kText, message: kBlockedInQuestion },
        routes: [analyze, question],
      },
    ],
    [
      "a failed question stream blocks the request",
      { [analyze]: [questionFirst], [question]: [{ fail: apiError("QUESTION_FIRST_ANSWER_INVALID", "response_received") }] },
      {
        ...failed,
        code: "QUESTION_FIRST_ANSWER_INVALID",
        blocked: { rawIntent: kText, message: kBlockedInQuestion },
        rows: [userRow, ["kovra", "failed", "หยุดก่อนรับข้อความแรก"]],
      },
    ],
    [
      "the service's resolved text becomes the blocked request",
      {
        [analyze]: [{ reply: { ...(questionFirst.reply as object), resolved_raw_intent: "ข้อความที่ตีความแล้ว" } }],
        [question]: [{ fail: apiError("X", "unknown") }],
      },
      { ...failed, blocked: { rawIntent: "ข้อความที่ตีความแล้ว", message: kBlockedInQuestion } },
    ],
  ])("%s", async (_name, script, expected) => {
    expect(outcome(await runTurn(script))).toMatchObject(expected);
  });
});

describe("the phase line of a failed turn", () => {
  // A request that never left the desktop did nothing at the service; the phase says so rather than
  // that Kovra stopped before its result was complete. Every other failure keeps the latter.
  it.each<[string, unknown, string]>([
    ["a connection that failed before anything was sent", apiError("NETWORK", "not_sent"), kNotSentPhase],
    ["a connection that broke after the request went out", apiError("NETWORK", "unknown"), kFailedPhase],
    ["an answered failure", apiError("HTTP_ERROR", "response_received", null, 502), kFailedPhase],
    ["a failure of the page's own checks", new Error("Kovra did not return a signed permission"), kFailedPhase],
  ])("%s", async (_name, failure, phase) => {
    const run = await runTurn({ [analyze]: [{ fail: failure }] });
    // A turn nothing of which was sent is no turn of the usage history.
    const status = phase === kNotSentPhase ? undefined : "failed";
    expect(outcome(run)).toMatchObject({ busy: false, phase, status, routes: [analyze] });
    expect(run.final.error).toBe(failure);
  });
});

describe("a turn some of whose requests reached the service", () => {
  // The native line of a request whose connection never stood. It is said of the turn, and the phase
  // says that nothing reached Kovra, only while no command of the turn was answered. Within one
  // command the desktop settles it (a classification whose context or documents the service answered
  // fails as the NETWORK error of a result that is not known, a refusal of what the service answered
  // with the outcome "response_received"); once a command of the turn was answered, a later command
  // that could not send its first request leaves the turn's result unknown, and a refusal of the
  // desktop keeps its own text with the outcome that the service answered.
  const cause = "https://k.example: ใบรับรอง TLS ของ server ไม่ได้ออกโดยผู้ออกใบรับรองที่เครื่องนี้เชื่อถือ · ตรวจ Kovra server ใน Tools → Setting";
  const unsent = unsentNetworkFailure(cause);
  const unsentLine = `NETWORK · ${unsent.message} · ผลคำขอ: not_sent`;
  const unknownText = unknownNetworkText(cause);
  const unknownLine = `NETWORK · ${unknownText} · ผลคำขอ: unknown`;
  const sourceRefused = apiError("SOURCE_CONTEXT_INVALID", "not_sent");
  const sourceLine = "SOURCE_CONTEXT_INVALID · failure SOURCE_CONTEXT_INVALID · ผลคำขอ: not_sent";
  const sourceAnsweredLine = "SOURCE_CONTEXT_INVALID · failure SOURCE_CONTEXT_INVALID · ผลคำขอ: response_received";
  const contextRefused = { ...apiError("INVALID_INPUT", "response_received"), message: "Context decision จาก Server ไม่ตรงคำขอ" };
  const contextLine = "INVALID_INPUT · Context decision จาก Server ไม่ตรงคำขอ · ผลคำขอ: response_received";
  const workflowRefused = { ...apiError("INVALID_INPUT", "response_received"), message: "Server workflow binding ไม่ตรงคำขอ" };
  const workflowLine = "INVALID_INPUT · Server workflow binding ไม่ตรงคำขอ · ผลคำขอ: response_received";
  it.each<[string, Script, string[], string, string]>([
    ["the first request, before anything was sent", { [analyze]: [{ progress: ["sending_request"], fail: unsent }] }, [], kNotSentPhase, unsentLine],
    [
      "the first request refused by the desktop before sending",
      { [analyze]: [{ progress: ["sending_request"], fail: sourceRefused }] },
      [],
      kNotSentPhase,
      sourceLine,
    ],
    ["the second request: the worker's stream", { [analyze]: [confirmed()], [answer]: [{ fail: unsent }] }, [], kFailedPhase, unknownLine],
    ["the second request: a clarification round", { [analyze]: [clarify("ไฟล์ไหน", []), { fail: unsent }] }, ["app.py"], kFailedPhase, unknownLine],
    [
      "the second request: the web step",
      { [analyze]: [confirmed({ desktop_web_request_id: "w" })], [web]: [{ fail: unsent }] },
      [],
      kFailedPhase,
      unknownLine,
    ],
    ["a confirmation after the question-first answer", { ...questionPath, [consent]: [{ fail: unsent }] }, ["Y"], kFailedPhase, unknownLine],
    [
      "a side request of the worker's stream that reports the not-sent line beside an unknown result",
      { [analyze]: [confirmed()], [answer]: [{ fail: { ...unsent, outcome: "unknown" } }] },
      [],
      kFailedPhase,
      unknownLine,
    ],
    [
      "a classification whose documents were inspected and whose analysis could not be sent",
      {
        [analyze]: [
          { progress: ["document_inspect", "document_ready", "sending_request"], fail: { ...unsent, message: unknownText, outcome: "unknown" } },
        ],
      },
      [],
      kFailedPhase,
      unknownLine,
    ],
    [
      "a classification whose context decision the desktop refused",
      { [analyze]: [{ progress: ["sending_request"], fail: contextRefused }] },
      [],
      kFailedPhase,
      contextLine,
    ],
    [
      "the desktop's stages are no answer: the command's own outcome decides",
      { [analyze]: [{ progress: ["document_ready", "result_received", "server_received"], fail: unsent }] },
      [],
      kNotSentPhase,
      unsentLine,
    ],
    [
      "the worker's turn refused by the desktop before it sent anything, after the classification",
      { [analyze]: [confirmed()], [answer]: [{ fail: sourceRefused }] },
      [],
      kFailedPhase,
      sourceAnsweredLine,
    ],
    [
      "the service's workflow record refused in the worker's turn",
      { [analyze]: [confirmed()], [answer]: [{ fail: workflowRefused }] },
      [],
      kFailedPhase,
      workflowLine,
    ],
  ])("%s", async (_name, script, replies, phase, line) => {
    const run = await runTurn(script, { replies });
    const status = phase === kNotSentPhase ? undefined : "failed";
    expect(outcome(run)).toMatchObject({ busy: false, phase, status });
    expect(errorMessage(run.final.error, "")).toBe(line);
  });
});

describe("a turn none of whose requests reached the service", () => {
  // An attachment moved away before Send: the classification is refused before it is sent. The
  // message goes back to where it was typed; the history shows no sent turn, a second try no second
  // bubble, and the usage panel counts no turn and keeps the last sent turn's figures.
  const refused = apiError("EVIDENCE_CHANGED", "not_sent");
  it("is taken back out of the history and out of the turn count, however often it is tried", async () => {
    const first = await runTurn({ [analyze]: [confirmed()], [answer]: [workerResult()] });
    const session = first.session;
    const before = session.snapshot();
    expect(before.usageHistory).toHaveLength(1);
    for (let attempt = 0; attempt < 2; attempt++) {
      bridge.handlers.api_post = () => {
        throw refused;
      };
      await session.send("ข้อความที่ยังไม่ได้ส่ง", "project-1", "session-1", {
        ...baseOptions,
        attachmentNames: ["notes.md"],
        evidenceId: "set-1",
      });
      const after = session.snapshot();
      expect(after.phase).toBe(kNotSentPhase);
      expect(after.error).toBe(refused);
      expect(entryRows(after)).toEqual(entryRows(before));
      expect(after.usageHistory).toEqual(before.usageHistory);
      expect(after.currentTurn).toBe(1);
      expect(after.usage).toEqual(before.usage);
      expect(after.phaseInputs).toEqual(before.phaseInputs);
    }
  });

  it("a turn refused after one of its requests was answered stays a turn", async () => {
    const answered = await runTurn({ [analyze]: [confirmed()], [answer]: [{ fail: apiError("INVALID_INPUT", "not_sent") }] });
    expect(entryRows(answered.final)[0]).toEqual(userRow);
    expect(answered.final.usageHistory).toHaveLength(1);
  });
});

describe("a streamed phase that failed before its request was sent", () => {
  // The environment request of the worker's turn was answered, so the failure's result is not known;
  // but the worker itself was called only once the desktop reported sending its request.
  const broken = apiError("NETWORK", "unknown");
  const preparing = "หยุดระหว่างเตรียมคำขอ — ยังไม่ได้เรียก AI ขั้นนี้";
  const beforeText = "หยุดก่อนรับข้อความแรก";
  it.each<[string, Script, string, number | null]>([
    [
      "the worker, while its environment was prepared",
      { [analyze]: [confirmed()], [answer]: [{ progress: ["environment_read"], opened: false, fail: broken }] },
      preparing,
      0,
    ],
    [
      "the worker, after its request was sent",
      { [analyze]: [confirmed()], [answer]: [{ progress: ["environment_read", "environment_ready", "sending_request"], opened: false, fail: broken }] },
      beforeText,
      null,
    ],
    [
      "the worker, after the service took its stream",
      { [analyze]: [confirmed()], [answer]: [{ progress: ["sending_request"], fail: broken }] },
      beforeText,
      null,
    ],
    [
      "the question-first answer, while its sources were read",
      { [analyze]: [questionFirst], [question]: [{ progress: ["source_read"], opened: false, fail: broken }] },
      preparing,
      0,
    ],
  ])("%s", async (_name, script, text, input) => {
    const run = await runTurn(script);
    expect(entryRows(run.final).at(-1)).toEqual(["kovra", "failed", text]);
    const phase = script[question] ? "question" : "worker";
    // Not called counts nothing; reported without figures leaves the phase's input unknown.
    expect(run.final.phaseInputs[phase]).toBe(input);
  });
});

describe("consent", () => {
  it.each<[string, Script["x"], string[], Expected]>([
    [
      "yes: the service confirms and the worker runs",
      [consentConfirmed],
      ["Y"],
      { ...completed, routes: [analyze, question, consent, answer], rows: [userRow, ...questionRows, ["user", "complete", "Y"], answerRow, healthRow] },
    ],
    [
      "no: the service cancels with its message",
      [{ reply: { status: "CANCELLED", message: "ไม่ทำคำสั่งนี้" } }],
      ["N"],
      { ...completed, routes: [analyze, question, consent], rows: [userRow, ...questionRows, ["user", "complete", "N"], ["kovra", "notice", "ไม่ทำคำสั่งนี้"]] },
    ],
    [
      "no: a cancel without a message",
      [{ reply: { status: "CANCELLED" } }],
      ["N"],
      { ...completed, routes: [analyze, question, consent] },
    ],
    [
      "an unclear answer is asked again with the new prompt",
      [{ reply: { status: "NEEDS_CONFIRMATION", confirmation_prompt: "ตอบ Y หรือ N" } }, consentConfirmed],
      ["อาจจะ", "Y"],
      { ...completed, routes: [analyze, question, consent, consent, answer] },
    ],
    [
      "asking again without a prompt blocks the request",
      [{ reply: { status: "NEEDS_CONFIRMATION" } }],
      ["อาจจะ"],
      { ...failed, error: "Kovra ไม่ส่งคำถามยืนยัน", blocked: { rawIntent: kText, message: kBlockedInConfirmation } },
    ],
    [
      "a confirmation without a signed intent blocks the request",
      [{ reply: { status: "CONFIRMED", confirmed_intent: { ...signedIntent, schema_version: 1 } } }],
      ["Y"],
      { ...failed, error: "Kovra ไม่ได้ออกสิทธิ์ที่สมบูรณ์", blocked: { rawIntent: kText, message: kBlockedInConfirmation } },
    ],
  ])("%s", async (_name, consentSteps, replies, expected) => {
    const run = await runTurn({ ...questionPath, [consent]: consentSteps, [answer]: [workerResult()] }, { replies });
    expect(outcome(run)).toMatchObject(expected);
    const consentBody = run.sent.find((call) => call.route === consent)?.body;
    expect(consentBody).toMatchObject({ answer_receipt: "qa2.receipt", question_first_receipt: "q2.receipt", user_response: replies[0] });
    if (run.final.error !== null) return;
    expect(run.final.phaseInputs.question).toBe(50);
    expect(run.final.entries.filter((entry) => entry.role === "user")).toHaveLength(replies.length + 1);
  });
});

describe("web step", () => {
  const webReply = {
    desktop_web_evidence_id: "web-evidence-1",
    web_usage: { input_tokens: 30, output_tokens: 3, provider_attempts: 1, search_requests: 2 },
    web_sources: [{ url: "https://example.invalid/a" }],
  };
  it.each<[string, Partial<RunOptions["options"]>, boolean, boolean | null]>([
    ["web and layout consent given", { webEnabled: true, webRenderEnabled: true }, true, true],
    ["web consent without layout", { webEnabled: true, webRenderEnabled: false }, true, false],
    ["layout is never consented without web", { webEnabled: false, webRenderEnabled: true }, false, false],
  ])("%s", async (_name, options, webConsent, jsConsent) => {
    const run = await runTurn(
      {
        [analyze]: [confirmed({ desktop_web_request_id: "web-request-1" })],
        [web]: [{ reply: webReply }],
        [answer]: [workerResult({ code_web_searches: 1 })],
      },
      { options },
    );
    expect(outcome(run)).toMatchObject({ ...completed, routes: [analyze, web, answer] });
    expect(run.sent[1].body).toEqual({
      project_id: "project-1",
      raw_intent: kText,
      confirmed_intent: signedIntent,
      desktop_web_request_id: "web-request-1",
      user_web_consent: webConsent,
      user_javascript_consent: jsConsent,
    });
    expect(run.sent[2].body.web_evidence_id).toBe("web-evidence-1");
    const notice = run.final.entries.find((entry) => entry.webSources);
    expect(notice).toMatchObject({ state: "notice", text: "แหล่งข้อมูลเว็บที่ใช้ · เก็บหลักฐานในเครื่องคุณ · ค้นเว็บ 2 ครั้ง" });
    expect(run.final).toMatchObject({ webSearchRequests: 3, phaseInputs: { web: 30 } });
  });

  it("makes no web call without the service's web request", async () => {
    const run = await runTurn({ [analyze]: [confirmed()], [answer]: [workerResult()] }, { options: { webEnabled: true } });
    expect(outcome(run).routes).toEqual([analyze, answer]);
    expect(run.sent[1].body).not.toHaveProperty("web_evidence_id");
  });
});

describe("coding stream", () => {
  const repairUsage = { input_tokens: 300, output_tokens: 30, provider_attempts: 1, input_tokens_evk: 5, input_tokens_source: 100 };
  it.each<[string, Record<string, unknown>, Expected, (run: Run) => void]>([
    [
      "a proposal whose check passed",
      {},
      { ...completed, rows: [userRow, answerRow, healthRow] },
      ({ final }) => {
        expect(final.entries[1]).toMatchObject({ proposalId: "proposal-1", health: { status: "PASSED" } });
        expect(final.entries[2].proposalNoticeFor).toBe("proposal-1");
        expect(final.usage).toMatchObject({ inputTokens: 1_100, outputTokens: 210, providerAttempts: 2 });
        expect(final.usage.components).toMatchObject({ evk: 10, source: 500, tools: null });
        expect(final.usageHistory[0]).toMatchObject({ turn: 1, model: "glm-5.3-flash", effort: "high", inputTokens: 1_100 });
        expect(final.answerTiming?.network).toEqual({ totalMs: 1 });
      },
    ],
    [
      "a proposal repaired once",
      { desktop_repair_attempted: true, desktop_repair_usage: repairUsage },
      { ...completed, rows: [userRow, answerRow, ["kovra", "notice", "AI แก้ไขหนึ่งครั้งแล้ว · Build และ Test ผ่าน"]] },
      ({ final }) => {
        expect(final.phaseInputs.worker).toBe(1_300);
        expect(final.usage.components).toMatchObject({ evk: 15, source: 600, system: null });
      },
    ],
    [
      "a repair whose check still fails",
      { desktop_repair_attempted: true, desktop_repair_usage: null, desktop_health: { status: "FAILED" } },
      { busy: false, phase: kIdle, error: null, status: "failed", rows: [userRow, answerRow, ["kovra", "notice", kRepairNotPassed]] },
      ({ final }) => expect(final.phaseInputs.worker).toBeNull(),
    ],
    [
      "a result without a proposal",
      { desktop_proposal_id: undefined, desktop_health: undefined },
      { ...completed, rows: [userRow, answerRow, ["kovra", "notice", kNoProposal]] },
      () => {},
    ],
    [
      "a proposal without a health message",
      { desktop_health: { status: "PASSED" } },
      { ...completed, rows: [userRow, answerRow, ["kovra", "notice", kProposalReady]] },
      () => {},
    ],
    [
      "a rejected result shows the retained draft",
      {
        server_error: "PLAN_REJECTED",
        retained_draft: { text: "ร่างที่เก็บไว้" },
        result_rejection: { authority: "SERVER_RESULT_REJECTION", message: "โค้ดไม่ผ่าน" },
        desktop_draft_storage: { status: "SAVED", path: "/tmp/draft.txt" },
      },
      {
        ...failed,
        code: "KOVRA_RESULT_REJECTED",
        error: "โค้ดไม่ผ่าน",
        rows: [
          userRow,
          ["kovra", "failed", "ร่างที่เก็บไว้"],
          ["kovra", "notice", "เพิ่มปุ่มแล้ว\n\nKovra ตรวจพบ:\nโค้ดไม่ผ่าน\n\nเก็บร่างไว้ในเครื่อง: /tmp/draft.txt"],
        ],
      },
      () => {},
    ],
    [
      "a plan the desktop could not prepare",
      { desktop_plan_error: { code: "PLAN_HASH_MISMATCH", message: "hash ไม่ตรง" } },
      { ...failed, code: "PLAN_HASH_MISMATCH", error: "ได้รับผลจาก Kovra แล้ว แต่ Desktop เตรียม Diff ไม่สำเร็จ: hash ไม่ตรง" },
      ({ final }) => expect(final.entries[1].state).toBe("failed"),
    ],
    [
      "a result without an answer",
      { answer: " " },
      { ...failed, error: "Final receipt ไม่มีคำตอบ", rows: [userRow, ["kovra", "partial", "เพิ่มปุ่มแล้ว"]] },
      // The streamed text is kept, and so are the pieces that spell it.
      ({ final }) => expect(final.entries[1].streamed?.slice(0, Infinity)).toBe(final.entries[1].text),
    ],
    [
      "searches while coding and a memory that was not saved",
      {
        code_web_declined: true,
        code_web_searches: 2,
        code_web_sources: [{ url: "https://example.invalid/doc" }],
        desktop_memory: { status: "FAILED" },
      },
      { ...completed },
      ({ final }) => {
        expect(final.entries.filter((entry) => entry.state === "notice").map((entry) => entry.text)).toEqual([
          "คุณเลือก N · AI เขียนโค้ดต่อโดยไม่ค้นเว็บ เอกสารหรือเวอร์ชันล่าสุดยังไม่ได้ตรวจ",
          "แหล่งข้อมูลที่ค้นระหว่างเขียนโค้ด · 2 ครั้ง · เก็บหลักฐานในเครื่องคุณ",
          "ได้รับผลลัพธ์แล้ว แต่บันทึกความจำในเครื่องไม่ครบ: กรุณาตรวจข้อมูลก่อนทำงานต่อ",
          "Build และ Test ผ่าน",
        ]);
        expect(final.webSearchRequests).toBe(2);
      },
    ],
  ])("%s", async (_name, extra, expected, check) => {
    const run = await runTurn({ [analyze]: [confirmed()], [answer]: [workerResult(extra)] });
    expect(outcome(run)).toMatchObject(expected);
    check(run);
  });

  it("adds no notice when the permission changes nothing", async () => {
    const run = await runTurn({
      [analyze]: [confirmed({ confirmed_intent: { ...signedIntent, requires_mutation: false } })],
      [answer]: [workerResult()],
    });
    expect(outcome(run).rows).toEqual([userRow, answerRow]);
  });
});

describe("cancel", () => {
  const cancel = (session: ChatSession) => session.cancel();
  it.each<[string, Script, string[], string[], [string, string, string][]]>([
    ["while classifying", { [analyze]: [{ hold: true }] }, [], ["request-1"], [userRow]],
    ["while a clarification waits", { [analyze]: [clarify("ภาษาอะไร", [])] }, [], [], [userRow, ["kovra", "notice", "ภาษาอะไร"]]],
    [
      "while the question is answered",
      { [analyze]: [questionFirst], [question]: [{ deltas: ["ครึ่ง"], hold: true }] },
      [],
      ["request-2"],
      [userRow, ["kovra", "cancelled", "ครึ่ง"]],
    ],
    ["while the confirmation waits", { ...questionPath }, [], [], [userRow, ...questionRows]],
    [
      "while the confirmation is checked",
      { ...questionPath, [consent]: [{ hold: true }] },
      ["Y"],
      ["request-3"],
      [userRow, ...questionRows, ["user", "complete", "Y"]],
    ],
    [
      "during the web step",
      { [analyze]: [confirmed({ desktop_web_request_id: "w" })], [web]: [{ hold: true }] },
      [],
      ["request-2"],
      [userRow],
    ],
    [
      "while the answer streams",
      { [analyze]: [confirmed()], [answer]: [{ deltas: ["เริ่ม", "เขียน"], hold: true }] },
      [],
      ["request-2"],
      [userRow, ["kovra", "cancelled", "เริ่มเขียน"]],
    ],
  ])("%s", async (_name, script, replies, cancels, rows) => {
    const run = await runTurn(script, { replies, onHold: cancel });
    expect(outcome(run)).toMatchObject({ ...cancelled, rows });
    expect(run.cancels).toEqual(cancels);
    expect(run.final.prompt).toBeNull();
  });
});

describe("service error", () => {
  const rateLimited = apiError(
    "RATE_LIMITED",
    "response_received",
    {
      error: { code: "RATE_LIMITED", message: "MINUTE request quota exceeded" },
      rate_limit_diagnostic: { authority: "NATIVE_KOVRA_RATE_LIMIT", provider_called: false, scope: "MINUTE", retry_after_seconds: 30 },
    },
    429,
  );
  const notSent = apiError("INVALID_INPUT", "not_sent");
  it.each<[string, Script, string[], Expected, (run: Run) => void]>([
    [
      "a rate-limited classification records no classifier usage",
      { [analyze]: [{ fail: rateLimited }] },
      [],
      { ...failed, code: "RATE_LIMITED", rows: [userRow] },
      ({ final }) => expect(final.usage).toMatchObject({ inputTokens: 0, providerAttempts: 0 }),
    ],
    [
      "a classification failure keeps the usage it reported",
      { [analyze]: [{ fail: apiError("AI_INTENT_FORMAT_INVALID", "response_received", { classifier_usage: classifierUsage }) }] },
      [],
      { ...failed, code: "AI_INTENT_FORMAT_INVALID" },
      ({ final }) => expect(final.phaseInputs.classifier).toBe(100),
    ],
    [
      "a web step the desktop refuses",
      { [analyze]: [confirmed({ desktop_web_request_id: "w" })], [web]: [{ fail: notSent }] },
      [],
      { ...failed, code: "INVALID_INPUT", routes: [analyze, web] },
      ({ final }) => expect(final.phaseInputs.web).toBe(0),
    ],
    [
      "a failure of the confirmation check blocks the request",
      { ...questionPath, [consent]: [{ fail: apiError("UPSTREAM", "unknown") }] },
      ["Y"],
      { ...failed, code: "UPSTREAM", blocked: { rawIntent: kText, message: kBlockedInConfirmation } },
      () => {},
    ],
    [
      "a worker request that was not sent",
      { [analyze]: [confirmed()], [answer]: [{ fail: notSent }] },
      [],
      { ...failed, rows: [userRow, ["kovra", "failed", "หยุดก่อนส่งคำขอ — ยังไม่ได้เรียก AI ขั้นนี้"]] },
      ({ final }) => expect(final.phaseInputs.worker).toBe(0),
    ],
    [
      "a provider failure the service explains",
      {
        [analyze]: [confirmed()],
        [answer]: [
          {
            fail: apiError("PROVIDER_FAILED", "response_received", {
              server_failure_guidance: { authority: "SERVER_PROVIDER_FAILURE", message: "ผู้ให้บริการล่ม", usage_message: "ไม่คิด token" },
              turn_usage: { input_tokens: 40, output_tokens: 0, provider_attempts: 1 },
            }),
          },
        ],
      },
      [],
      { ...failed, rows: [userRow, ["kovra", "partial", "ผู้ให้บริการล่ม"], ["kovra", "notice", "ไม่คิด token"]] },
      ({ final }) => expect(final.phaseInputs.worker).toBe(40),
    ],
    [
      "a failed search while coding",
      { [analyze]: [confirmed()], [answer]: [{ fail: apiError("CODE_WEB_SEARCH_FAILED", "response_received") }] },
      [],
      { ...failed, rows: [userRow, ["kovra", "failed", "AI ขอค้นข้อมูลก่อนส่งแผนโค้ด แต่การค้นไม่สำเร็จ"]] },
      ({ final }) => expect(final.webSearchRequests).toBeNull(),
    ],
    [
      "a stream that broke after some text keeps the retained preview",
      {
        [analyze]: [confirmed()],
        [answer]: [
          {
            deltas: ["บางส่วน"],
            fail: apiError("OUTPUT_LIMIT", "response_received", {
              desktop_retained_draft: { text: "ร่างเต็ม" },
              desktop_draft_storage: { path: "/tmp/preview.txt" },
            }),
          },
        ],
      },
      [],
      { ...failed, rows: [userRow, ["kovra", "partial", "ร่างเต็ม"], ["kovra", "notice", "Received preview saved: /tmp/preview.txt"]] },
      // The streamed pieces no longer spell the text that replaced them.
      ({ final }) => expect(final.entries[1].streamed).toBeUndefined(),
    ],
  ])("%s", async (_name, script, replies, expected, check) => {
    const run = await runTurn(script, { replies });
    expect(outcome(run)).toMatchObject(expected);
    check(run);
  });
});

describe("send", () => {
  it.each<[string, string, string | null]>([
    ["a message of 16,384 bytes", "ก".repeat(5_461) + "a", null],
    ["a message one byte over", "ก".repeat(5_461) + "ab", kInputRuleMessage],
    ["a blank message", " \n ", kInputRuleMessage],
  ])("applies the input rule to %s", async (_name, text, refusal) => {
    bridge.reset();
    bridge.handlers.api_post = () => ({ body: { clarification_mode: "x" } });
    const session = new ChatSession(new ServiceTransport());
    const sending = session.send(text, "project-1", "session-1", baseOptions);
    if (refusal) {
      await expect(sending).rejects.toThrow(refusal);
      expect(bridge.calls).toHaveLength(0);
    } else {
      await sending;
      expect(bridge.commands("api_post")).toHaveLength(1);
    }
  });

  it("refuses a second turn and a reply nobody asked for", async () => {
    let second: Promise<void> | null = null;
    const run = await runTurn({ [analyze]: [{ hold: true }] }, {
      onHold: (session) => {
        expect(() => session.submitReply("x")).toThrow(kNoPrompt);
        second = session.send("again", "project-1", "session-1", baseOptions);
        session.cancel();
      },
    });
    await expect(second).rejects.toThrow(kTurnActive);
    expect(run.final.phase).toBe(kCancelledPhase);
    expect(run.sent).toHaveLength(1);
  });

  it("keeps a blocked request until it is revised or cancelled", async () => {
    const { session, final } = await runTurn({ [analyze]: [questionFirst], [question]: [{ fail: apiError("X", "unknown") }] });
    expect(final.blockedRequest?.message).toBe(kBlockedInQuestion);
    await expect(session.send("ใหม่", "project-1", "session-1", baseOptions)).rejects.toThrow(kBlockedInQuestion);
    expect(session.reviseBlockedRequest()).toBe(kText);
    expect(session.snapshot()).toMatchObject({ blockedRequest: null, phase: "แก้ข้อความเดิมแล้วส่งใหม่" });
    session.cancelBlockedRequest();
    expect(session.snapshot().phase).toBe("ยกเลิกคำขอเดิมแล้ว");
  });

  it("numbers entries and turns across turns and publishes copies", async () => {
    const { session } = await runTurn({ [analyze]: [confirmed()], [answer]: [workerResult()] });
    bridge.handlers.api_post = (args) => ({ body: (confirmed().reply as object) ?? args });
    bridge.handlers.api_stream = () => ({ body: { answer: "สอง", turn_usage: workerUsage }, timing: null });
    await session.send("เทิร์นสอง", "project-1", "session-1", baseOptions);
    const snapshot = session.snapshot();
    expect(snapshot.entries.map((entry) => entry.id)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(snapshot.usageHistory.map((entry) => entry.turn)).toEqual([1, 2]);
    expect(snapshot.currentTurn).toBe(2);
    snapshot.entries[0].text = "changed";
    expect(session.snapshot().entries[0].text).toBe(kText);
  });
});

describe("turn numbers", () => {
  // The project's input turn outlives the chat view (a reopened project goes on from its count): the
  // number shown is the one the desktop gave the classification, which the turn's requests carry.
  const numbered = (step: Step, turn: number): Step => ({ ...step, reply: { ...(step.reply as object), desktop_input_turn: turn } });

  it.each<[string, Script, number]>([
    ["the classification's", { [analyze]: [numbered(confirmed(), 6)], [answer]: [workerResult()] }, 6],
    [
      "the last classification round's",
      { [analyze]: [numbered(clarify("คำถาม", ["input-0"]), 6), numbered(confirmed(), 7)], [answer]: [workerResult()] },
      7,
    ],
  ])("takes %s number, and shows none before it is given", async (_name, script, turn) => {
    const run = await runTurn(script, { replies: ["คำตอบ"] });
    const busy = run.snapshots.filter((snapshot) => snapshot.busy);
    expect(busy[0].currentTurn).toBeNull();
    expect(busy.at(-1)!.currentTurn).toBe(turn);
    expect(run.final.usageHistory.map((entry) => entry.turn)).toEqual([turn]);
    expect(run.final.currentTurn).toBe(turn);
  });

  it("gives a turn that no classification answered no number", async () => {
    const { session } = await runTurn({ [analyze]: [numbered(confirmed(), 6)], [answer]: [workerResult()] });
    bridge.handlers.api_post = () => Promise.reject(apiError("SERVICE_DOWN", "response_received", null, 503));
    await session.send("เทิร์นสอง", "project-1", "session-1", baseOptions);
    expect(session.snapshot().usageHistory.map((entry) => entry.turn)).toEqual([6, null]);
    expect(session.snapshot().currentTurn).toBeNull();
  });
});
