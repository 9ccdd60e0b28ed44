// The decisions of the repair loop, as pure functions of the continuation (`PendingRun`) and what
// just happened: after a run, on a repair verification from the frame, and at each wake-up. The
// panel carries out what they return; keeping them apart makes each turn of the loop testable alone.

import type { RepairVerification } from "../frame/applyRefresh";
import { checkDraft, diagnosticLines } from "./runtimeTexts";
import type { PendingRun, RunAction, RunOutcome, RuntimeDecision } from "./runtimeTypes";

/** The continuation waiting for a repair of `draft`, under a fresh repair request id. */
export function repairOf(run: PendingRun, draft: string, fingerprint = run.fingerprint): PendingRun {
  return { ...run, fingerprint, waiting: "repair", repairRequestId: crypto.randomUUID(), draft };
}

/**
 * The continuation after a run that was not stopped: a repair of the evidence when the service
 * offers one for complete output, the test after its build, else nothing.
 */
export function settleAfterRun(
  run: PendingRun | null,
  outcome: RunOutcome,
  ranAction: RunAction,
  decision: RuntimeDecision,
  fingerprint: string,
  evidence: string,
): PendingRun | null {
  if (!run) return null;
  const offer = decision.fix_error;
  if (outcome.outputComplete && offer?.available === true) {
    return evidence ? repairOf(run, `${offer.prefix ?? ""}${evidence}${offer.suffix ?? ""}`, fingerprint) : null;
  }
  const built = ranAction === "build" && outcome.status === "COMPLETED" && outcome.exitCode === 0;
  if (built && run.action === "test" && !run.pipeline) return { ...run, waiting: "resume", fingerprint };
  return null;
}

export type VerificationStep =
  | { kind: "consume"; pending?: PendingRun | null; error?: string }
  | { kind: "startPipeline" }
  | { kind: "wait" };

/** What a repair verification does, given the continuation and the project as the panel knows it. */
export function receiveVerification(
  verification: RepairVerification,
  run: PendingRun | null,
  projectId: string | null,
  fingerprint: string,
  dirty: boolean,
  pipelineAllowed: boolean,
): VerificationStep {
  if (verification.projectId !== projectId || verification.fingerprint !== fingerprint || dirty) return { kind: "consume" };
  if (run?.waiting === "repair" && run.repairRequestId === verification.repairRequestId) {
    const check = verification.sourceCheck;
    if (check.status === "PASSED") {
      return { kind: "consume", pending: { ...run, waiting: "resume", fingerprint: verification.fingerprint, draft: undefined } };
    }
    const lines = diagnosticLines(check);
    if (check.status === "FAILED" && lines) {
      return { kind: "consume", pending: repairOf(run, checkDraft(lines), verification.fingerprint) };
    }
    return { kind: "consume", pending: null, error: "Apply สำเร็จ แต่ยังตรวจโค้ดไม่ครบ · ยังไม่ดำเนินการต่อ" };
  }
  if (run) return { kind: "consume", pending: null };
  if (verification.repairRequestId) return { kind: "consume" };
  // A repair chosen from the terminal's button: run the whole pipeline once it is allowed.
  return pipelineAllowed ? { kind: "startPipeline" } : { kind: "wait" };
}

export type WakeStep =
  | { kind: "none" }
  | { kind: "drop" }
  | { kind: "repair"; draft: string; id: string | undefined }
  | { kind: "resume"; action: RunAction; pipeline: boolean };

/** The wake-up step: hand a waiting repair draft to the chat, or start the original action again. */
export function wakeStep(
  run: PendingRun | null,
  projectId: string | null,
  fingerprint: string,
  built: boolean,
  staticWeb: boolean,
): WakeStep {
  if (!run) return { kind: "none" };
  if (run.projectId !== projectId) return { kind: "drop" };
  if (run.waiting === "repair" && run.draft) {
    return run.fingerprint === fingerprint ? { kind: "repair", draft: run.draft, id: run.repairRequestId } : { kind: "drop" };
  }
  if (run.waiting !== "resume") return { kind: "none" };
  if (run.fingerprint !== fingerprint) return { kind: "drop" };
  const action: RunAction = run.action === "test" && !built ? "build" : run.action;
  return { kind: "resume", action, pipeline: run.pipeline || (action === "run" && !staticWeb) };
}
