// The source and plan self-test, run from the API self-test when the fixture announces source
// scenarios: the native side scans and reads project sources for the service and reports progress
// without content, refuses tampered grants, honours cancels, keeps the proposal and apply path to
// itself, applies an approved plan byte for byte exactly once and refuses stale or superseded plans
// without writing. The scenario of every step is the request's raw_intent.

import { Channel, invoke, readProjectFile, rescanProject, type IpcTransport } from "../bridge";
import type { ChatSnapshot } from "../chat/chatTypes";
import { getApiStatus } from "../connection/api";
import { kRouteAnalyze, kRouteAnswer, type ServiceTransport } from "../chat/serviceClient";
import type { ProgressEvent } from "../chat/streamTypes";
import { ChatSession } from "../chat/turnDriver";
import { applyPlan, preparePlan, type Plan } from "../proposal/plan";
import { kFixtureContent, kFixtureFile, refused, type Checks, type Measurements } from "./checks";

const kSessionId = "fixture-session";
const kForgedLocation = "other/หน้าแรก.rs";
const kStaleContent = "external edit during revalidation";
const kNotCalled = "ยังไม่ได้เรียก AI";
/** The beginning that every placeholder key of fixture mode shares. */
const kPlaceholderPrefix = "fixture-";

type Rec = Record<string, unknown>;

const record = (value: unknown): Rec => (typeof value === "object" && value !== null ? (value as Rec) : {});

interface FileReply {
  content: string;
  contentHash: string;
}

export async function runNativeSourceSmoke(
  transport: ServiceTransport,
  measurements: Measurements,
  ipc?: IpcTransport,
): Promise<Checks> {
  const checks: Checks = {};
  const progress: ProgressEvent[] = [];
  const keep = (message: ProgressEvent) => progress.push(message);

  const project = record(await rescanProject());
  const projectId = String(project.id);
  const readFixture = async () => (await readProjectFile(projectId, kFixtureFile)) as FileReply;

  const analyze = async (scenario: string): Promise<Rec> => {
    // An analysis starts from the catalogue of the last scan, which the window's project watch
    // refreshes every two seconds; the fixture service changes the file in between, so scan first.
    await rescanProject();
    const reply = record(
      await transport.post(
        kRouteAnalyze,
        { project_id: projectId, raw_intent: scenario, current_files: [], source_files: [], candidates: [], context_routes: [] },
        undefined,
        keep,
      ),
    );
    return record(reply.confirmed_intent);
  };
  const answer = async (scenario: string, intent: Rec, signal?: AbortSignal, onStarted?: () => void): Promise<Rec> =>
    record(
      await transport.stream(
        kRouteAnswer,
        {
          project_id: projectId,
          raw_intent: scenario,
          confirmed_intent: intent,
          raw_files: [],
          current_files: [],
          context_routes: [],
        },
        signal,
        { onProgress: keep, onStarted },
      ),
    );

  const status = await getApiStatus(ipc);
  let latest: ChatSnapshot | null = null;
  const session = new ChatSession(transport, (snapshot) => (latest = snapshot));
  const sessionTurn = async (scenario: string): Promise<ChatSnapshot> => {
    await session.send(scenario, projectId, kSessionId, {
      model: status.model ?? "",
      effort: status.settings?.effort ?? "",
      mode: "manual",
    });
    return latest ?? session.snapshot();
  };
  const lastEntry = (snapshot: ChatSnapshot) => snapshot.entries[snapshot.entries.length - 1];

  // A classification without targets never reaches the worker.
  const empty = await sessionTurn("source-empty-target");
  checks.sourceEmptyTargetStopsBeforeHTTP =
    !empty.busy && lastEntry(empty)?.state === "failed" && lastEntry(empty).text.includes(kNotCalled);
  checks.sourceEmptyTargetClassifierOnlyUsage =
    empty.usage.providerAttempts === 1 && empty.usage.inputTokens === 20 && empty.phaseInputs.worker === 0;

  // A review: the scan and the read of its one target, reported without content.
  const review = await answer("source-review", await analyze("source-review"));
  checks.sourceReview = review.answer === "selected source reviewed";
  const stage = (name: string, files?: number) =>
    progress.some(
      (item) => item.stage === name && (files === undefined || (item.files === files && typeof item.durationMs === "number")),
    );
  checks.sourceScanProgress = stage("source_scan") && stage("source_ready", 5);
  checks.sourceReadProgress = stage("source_read") && stage("source_read_ready", 1);
  checks.sourceProgressNoContent = progress.every((item) => {
    const text = JSON.stringify(item);
    return !text.includes("sha256:") && !text.includes("หน้าแรก") && !text.includes(kPlaceholderPrefix);
  });

  // The service's grant with one location altered.
  const forged = await analyze("source-forged");
  const targets = Array.isArray(forged.targets) ? forged.targets.map((target) => ({ ...record(target) })) : [];
  if (targets.length > 0) targets[0].location_hint = kForgedLocation;
  checks.sourceForgedGrant = await refused(answer("source-forged", { ...forged, targets }));

  // A source read through the broker, one outside the manifest, and a cancelled answer.
  const modify = await answer("source-modify", await analyze("source-modify"));
  checks.sourceModifyBroker = modify.answer === "requested source received";
  checks.sourceOutOfManifest = await refused(answer("source-denied", await analyze("source-denied")));
  const cancelIntent = await analyze("source-cancel");
  const cancel = new AbortController();
  const cancelRefused = await refused(answer("source-cancel", cancelIntent, cancel.signal, () => cancel.abort()));
  checks.sourceCancel = cancelRefused && cancel.signal.aborted;

  // A rejected plan: no proposal, and no offer of a diff.
  const rejected = await sessionTurn("source-rejected");
  checks.planRejectedNativeNoHandle =
    lastEntry(rejected)?.state === "failed" && rejected.entries.every((entry) => entry.proposalId === undefined);
  checks.planRejectedNativeUsage = rejected.usage.inputTokens === 70 && rejected.usage.providerAttempts === 2;
  checks.planRejectedNativeNoFalseDiff = rejected.entries.every((entry) => !entry.text.includes("ดู Diff ได้ก่อน"));

  // A plan the desktop cannot verify: the answer stays, with the real usage.
  const host = await sessionTurn("source-plan-invalid-hash");
  const hostLast = lastEntry(host);
  checks.planHostFailureRetainsAnswer = hostLast?.state === "failed" && hostLast.text.startsWith("FILE: src/");
  checks.planHostFailureRealUsage =
    host.phaseInputs.worker === 50 && host.usage.inputTokens === 70 && host.usage.providerAttempts === 2;
  checks.planHostFailureOutcome =
    record(host.error).outcome === "response_received" && !(hostLast?.text ?? "").includes(kNotCalled);
  session.dispose();

  // A proposal and its plan, exactly as the service proposed it.
  const planned = await answer("source-plan", await analyze("source-plan"));
  const proposalId = planned.desktop_proposal_id;
  checks.planNativeCompletedId = typeof proposalId === "string";
  const plan = await preparePlan(String(proposalId));
  const planFile = plan.files[0];
  checks.planNativeExactDiff =
    plan.operation === "modify" &&
    plan.files.length === 1 &&
    planFile.path === kFixtureFile &&
    planFile.original === kFixtureContent &&
    planFile.content.includes("modified") &&
    plan.writable === true &&
    typeof plan.planId === "string" &&
    plan.planId !== "";

  // Ids and routes the page may not forge or use.
  checks.planForgedId = await refused(preparePlan("renderer-forged-id"));
  checks.planRoutePrivate = await refused(transport.post("/v1/apply/modify-project-plan", { project_id: projectId }));
  checks.applyForgedId = await refused(applyPlan("renderer-forged-plan", undefined, () => {}));

  // The apply, byte for byte and once only.
  const messages: string[] = [];
  const applied = await applyPlan(String(plan.planId), undefined, (message) => messages.push(message));
  const written = await readFixture();
  checks.applyNativeExactBytes =
    applied.status === "APPLIED" &&
    applied.files.length === 1 &&
    written.content === planFile.content &&
    written.contentHash === planFile.contentHash;
  checks.applyNativeProgress =
    messages.some((message) => message.includes("ตรวจสิทธิ์")) && messages.some((message) => message.includes("เขียนตามแผน"));
  checks.applyNoSecondConfirmation = messages.every((message) => !message.includes("รอยืนยัน"));
  measurements.appliedFileCount = applied.files.length;
  checks.applyReplayDenied = await refused(applyPlan(String(plan.planId), undefined, () => {}));

  // A newer turn of the project supersedes the proposal.
  await analyze("source-review");
  checks.planSupersededDenied = await refused(preparePlan(String(proposalId)));

  // Plans whose manifest or file changes before the apply write nothing.
  const applyRefused = async (scenario: string): Promise<{ refused: boolean; content: string }> => {
    const result = await answer(scenario, await analyze(scenario));
    const stale: Plan = await preparePlan(String(result.desktop_proposal_id));
    const denied = await refused(
      applyPlan(String(stale.planId), undefined, () => {}).then((reply) => {
        if (reply.status !== "APPLIED") throw new Error(reply.status);
      }),
    );
    return { refused: denied, content: (await readFixture()).content };
  };
  const changed = await applyRefused("source-plan-changed");
  checks.applyChangedManifestDenied = changed.refused && changed.content === kFixtureContent;
  const staleDisk = await applyRefused("source-plan-write-stale");
  checks.applyStaleDiskDenied = staleDisk.refused && staleDisk.content === kStaleContent;

  // A stale grant, the broker's routes, and a catalogue from the page.
  checks.sourceStaleHash = await refused(answer("source-stale", await analyze("source-stale")));
  checks.sourcePollPrivate = await refused(
    transport.post("/v1/project/context/poll", { request_id: crypto.randomUUID() }),
  );
  checks.sourceSupplyPrivate = await refused(
    transport.post("/v1/project/context/supply", { request_id: crypto.randomUUID() }),
  );
  checks.sourceRendererCatalogDenied = await refused(
    invoke(
      "api_post",
      {
        onEvent: new Channel(ipc),
        requestId: crypto.randomUUID(),
        route: kRouteAnalyze,
        body: { project_id: projectId, raw_intent: "must-not-dispatch", current_files: [{ path: "forged", content_hash: "forged" }] },
      },
      ipc,
    ),
  );

  measurements.localSourceTimings = progress.filter(
    (item) => item.stage === "source_ready" || item.stage === "source_read_ready",
  );
  return checks;
}
