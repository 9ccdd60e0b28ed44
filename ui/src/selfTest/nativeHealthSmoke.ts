// The health self-test of "--health-smoke": chat turns against the loopback fixture service whose
// proposals are built and tested in a temporary copy before anything is written. A failing check is
// repaired at most once; a failed, incomplete or test-less repair can be looked at but not applied;
// zero tests is no pass; the page cannot reach the repair route; and only the explicit apply of a
// passed proposal writes the project. Ends with `finish_smoke`, which writes the report and exits.

import { failureText, invoke, isApiError, type IpcTransport } from "../bridge";
import { getApiStatus } from "../connection/api";
import { kRouteAnalyze, kRouteAnswer, ServiceTransport } from "../chat/serviceClient";
import { applyPlan, preparePlan, type ApplyResult, type Plan } from "../proposal/plan";
import { refused, type Checks, type Measurements } from "./checks";

/** The repair stream is the native side's own: the page may not start it. */
const kRepairRoute = "/v1/health/repair/stream";
const kSessionId = "health-fixture";

type Json = Record<string, unknown>;

const record = (value: unknown): Json =>
  typeof value === "object" && value !== null ? (value as Json) : {};

interface ProjectReply {
  id: string;
  files: { path: string }[];
}

interface HealthDetails {
  applySucceeded?: boolean;
  receipt?: { status?: string };
}

/** What the checks read of a turn's result. */
interface TurnReading {
  healthStatus: unknown;
  testsPassed: unknown;
  repairAttempted: boolean;
  repairUsage: unknown;
  repairErrorCode: unknown;
  repairCheckStatus: unknown;
  proposalId: string | undefined;
  providerAttempts: unknown;
}

/** The members of an `api_stream` result that the checks read. */
function readTurn(body: unknown): TurnReading {
  const result = record(body);
  const health = record(result.desktop_health);
  return {
    healthStatus: health.status,
    testsPassed: health.testsPassed,
    repairAttempted: result.desktop_repair_attempted === true,
    repairUsage: result.desktop_repair_usage,
    repairErrorCode: record(result.desktop_repair_error).code,
    repairCheckStatus: record(result.desktop_repair_check).status,
    proposalId: typeof result.desktop_proposal_id === "string" ? result.desktop_proposal_id : undefined,
    providerAttempts: record(result.turn_usage).provider_attempts,
  };
}

/** A plan that may only be looked at: not writable, no plan id, and the proposal's two files. */
function readOnlyDiff(plan: Plan, withoutPlanId = true): boolean {
  return plan.writable === false && (!withoutPlanId || !plan.planId) && plan.files.length === 2;
}

export async function runNativeHealthSmoke(transport?: IpcTransport): Promise<void> {
  const checks: Checks = {};
  const measurements: Measurements = {};
  const service = new ServiceTransport({ ipc: transport });
  const scan = () => invoke<ProjectReply>("rescan_project", {}, transport);

  try {
    const projectId = (await scan()).id;
    const projectEmpty = async () => (await scan()).files.length === 0;

    const turn = async (scenario: string): Promise<TurnReading> => {
      const analysis = { project_id: projectId, raw_intent: scenario, current_files: [], raw_files: [] };
      const analyzed = record(await service.post(kRouteAnalyze, analysis));
      const progress: string[] = [];
      const body = await service.stream(
        kRouteAnswer,
        {
          project_id: projectId,
          session_id: kSessionId,
          raw_intent: scenario,
          confirmed_intent: analyzed.confirmed_intent,
          raw_files: [],
          current_files: [],
          budget: { max_input_tokens: 20000 },
          runtime_evidence: null,
          images: [],
        },
        undefined,
        { onProgress: (message) => progress.push(message.stage) },
      );
      const reading = readTurn(body);
      measurements[scenario] = {
        ...(reading.healthStatus === undefined ? {} : { status: reading.healthStatus }),
        repairAttempted: reading.repairAttempted,
        progress,
      };
      return reading;
    };
    // Each call with a fresh signal that is never aborted, through the page's own transport as the
    // proposal review makes them. A read-only plan has no plan id: its apply names none and is refused.
    const prepare = (proposalId: string | undefined) => preparePlan(proposalId ?? "", new AbortController().signal);
    const apply = async (proposalId: string | undefined): Promise<ApplyResult> => {
      const plan = await prepare(proposalId);
      return applyPlan(plan.planId ?? "", new AbortController().signal, () => {});
    };

    const repaired = await turn("compile-repair-pass");
    checks.compileRepairedOnce =
      repaired.repairAttempted && repaired.healthStatus === "PASSED" && repaired.testsPassed === 1;
    checks.repairReceiptSeparate = repaired.repairUsage != null && repaired.providerAttempts === 1;
    checks.preApplyOriginalEmpty = await projectEmpty();

    const failed = await turn("test-repair-fail");
    checks.secondTestFailure = failed.healthStatus === "FAILED" && failed.repairAttempted;
    try {
      await apply(failed.proposalId);
      checks.nativeFailedApplyBlocked = false;
    } catch (error) {
      checks.nativeFailedApplyBlocked =
        isApiError(error) && (error.code === "PROPOSAL_HEALTH_FAILED" || error.code === "APPLY_PLAN_INVALID");
    }
    checks.failedTestDoesNotWrite = await projectEmpty();

    const provider = await turn("repair-provider-fail");
    checks.providerFailureNoPass =
      provider.healthStatus === "FAILED" && provider.repairAttempted && provider.repairUsage === null;
    checks.providerFailureRetainsReadonlyDiff = readOnlyDiff(await prepare(provider.proposalId));

    const widened = await turn("repair-scope-change");
    checks.repairCannotExpandFiles =
      widened.repairErrorCode === "HEALTH_REPAIR_SCOPE_CHANGED" && (await projectEmpty());

    const partial = await turn("repair-partial");
    checks.partialRepairKeepsFailure =
      partial.healthStatus === "FAILED" && partial.repairErrorCode === "HEALTH_REPAIR_INCOMPLETE";
    checks.partialRepairKeepsCompleteReadonlyDiff = readOnlyDiff(await prepare(partial.proposalId), false);
    checks.partialRepairApplyDenied = await refused(apply(partial.proposalId));

    const testless = await turn("repair-no-tests");
    checks.zeroTestRepairKeepsFailure =
      testless.healthStatus === "FAILED" &&
      testless.repairErrorCode === "HEALTH_REPAIR_NOT_PASSED" &&
      testless.repairCheckStatus === "NO_TESTS";
    checks.zeroTestRepairKeepsReadonlyDiff = readOnlyDiff(await prepare(testless.proposalId), false);
    checks.zeroTestRepairApplyDenied = await refused(apply(testless.proposalId));

    const noTests = await turn("no-tests");
    checks.zeroTestsNotSemanticPass =
      noTests.healthStatus === "NO_TESTS" && noTests.testsPassed === 0 && !noTests.repairAttempted;

    try {
      await service.stream(kRepairRoute, {}, undefined, {});
      checks.rendererRepairRouteRejected = false;
    } catch (error) {
      checks.rendererRepairRouteRejected = isApiError(error) && error.code === "INVALID_INPUT";
    }

    const passed = await turn("pass");
    const applied = await apply(passed.proposalId);
    checks.explicitApplyOnly = applied.status === "APPLIED" && applied.files.length === 2;
    const details = await invoke<HealthDetails>(
      "proposal_health_details",
      { proposalId: passed.proposalId },
      transport,
    );
    checks.healthProvenanceAfterApply = details.applySucceeded === true && details.receipt?.status === "PASSED";

    const existing = await turn("test-existing");
    checks.chatTestExistingLocalOnly =
      existing.healthStatus === "PASSED" &&
      existing.providerAttempts === 0 &&
      existing.proposalId === undefined &&
      !existing.repairAttempted;

    checks.jobsReleased = (await getApiStatus(transport)).activeRequests === 0;
  } catch (error) {
    checks.exception = false;
    measurements.error = { code: isApiError(error) ? error.code : "ERROR", message: failureText(error) };
  }
  await invoke("finish_smoke", { checks, measurements }, transport);
}
