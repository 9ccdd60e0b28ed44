// The decisions of the repair loop, as pure functions of the continuation (`PendingRun`) and what
// just happened: after a run, on a repair verification from the frame, and at each wake-up. The
// panel carries out what they return; keeping them apart makes each turn of the loop testable alone.

import type { RepairVerification } from "../frame/applyRefresh";
import { checkDraft, diagnosticLines } from "./runtimeTexts";
import type { PendingRun, RunAction, RunOutcome, RuntimeDecision } from "./runtimeTypes";

// Sources a Build compiles into what the Run then starts: a C++ program, Java classes.
const kCompiledSource = /\.(cc|cpp|cxx|java)$/i;

/**
 * Whether the project's Run starts what its Build made (a program, compiled classes, a built
 * bundle), so that a Run after the files changed would start an older build. Read from the
 * project's own files as the native scan lists them, never from the kind the service names, which
 * can be wrong: a C++ or Java source, or a root package.json. A root Cargo.toml runs through cargo,
 * which builds before it runs by itself; a Python or static project runs its sources.
 */
export function runStartsTheBuild(files: readonly { path: string }[]): boolean {
  if (files.some((file) => file.path === "Cargo.toml")) return false;
  return files.some((file) => file.path === "package.json" || kCompiledSource.test(file.path));
}

/**
 * The step a press starts now: Build first when the pressed Test, or the Run of a project whose
 * Run starts its build, needs a build of the current files that the decision does not report and
 * that this press has not made yet; else the pressed action itself. A pipeline builds first on its
 * own.
 */
export function stepToStart(
  action: RunAction,
  pipeline: boolean,
  buildDone: boolean,
  decision: RuntimeDecision | null,
  buildAllowed: boolean,
  files: readonly { path: string }[],
): RunAction {
  if (pipeline || buildDone || decision?.built === true || !buildAllowed) return action;
  const needsBuild = action === "test" || (action === "run" && runStartsTheBuild(files));
  return needsBuild ? "build" : action;
}

/** The steps whose press builds first while the files are not built (see `stepToStart`). */
export function stepsThatBuildFirst(decision: RuntimeDecision, files: readonly { path: string }[]): RunAction[] {
  return (["test", "run"] as const).filter((action) => stepToStart(action, false, false, decision, true, files) === "build");
}

/**
 * The continuation waiting for a repair of `draft`, under a fresh repair request id. The repair
 * changes the files, so a build made for them before no longer counts.
 */
export function repairOf(run: PendingRun, draft: string, fingerprint = run.fingerprint): PendingRun {
  return { ...run, fingerprint, waiting: "repair", repairRequestId: crypto.randomUUID(), draft, buildDone: undefined };
}

/**
 * The continuation after a run that was not stopped: a repair of the evidence when the service
 * offers one for complete output, the pressed Test or Run after the build it needed, else nothing.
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
  if (built && run.action !== "build" && !run.pipeline) return { ...run, waiting: "resume", fingerprint, buildDone: true };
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

/**
 * The wake-up step: hand a waiting repair draft to the chat, or start the original action again.
 * After the build a press needed, or the tools and dependencies it waited for, the pressed step
 * follows as it was pressed; after a repair a Run goes through the whole pipeline.
 */
export function wakeStep(
  run: PendingRun | null,
  projectId: string | null,
  fingerprint: string,
  decision: RuntimeDecision | null,
  buildAllowed: boolean,
  staticWeb: boolean,
  files: readonly { path: string }[],
): WakeStep {
  if (!run) return { kind: "none" };
  if (run.projectId !== projectId) return { kind: "drop" };
  if (run.waiting === "repair" && run.draft) {
    return run.fingerprint === fingerprint ? { kind: "repair", draft: run.draft, id: run.repairRequestId } : { kind: "drop" };
  }
  if (run.waiting !== "resume") return { kind: "none" };
  if (run.fingerprint !== fingerprint) return { kind: "drop" };
  if (run.buildDone) return { kind: "resume", action: run.action, pipeline: run.pipeline };
  const pipeline = run.pipeline || (run.action === "run" && !staticWeb && run.asPressed !== true);
  return { kind: "resume", action: stepToStart(run.action, pipeline, false, decision, buildAllowed, files), pipeline };
}
