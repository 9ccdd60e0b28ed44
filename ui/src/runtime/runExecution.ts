// The run itself: one Build/Test/Run (or installation) through `runProject`, from the fresh rescan and
// decision that must still allow it, through its ordered output, to its result. After each wait the
// run checks it is still wanted (mounted, same project, same source epoch); a stop resets the
// session, an installation ends in `finishInstall`, and any other run leaves its failure evidence
// and a fresh decision for the continuation to act on.

import { invoke } from "../bridge";
import { buildRepairEvidence } from "../chat/repairEvidence";
import { pressCommands } from "../errors/answeredPress";
import { modelAdvisoryText } from "../errors/errorMessage";
import { projectFingerprint } from "../frame/applyRefresh";
import type { ProjectSummary } from "../frame/projectSummary";
import { settleAfterRun } from "./continuation";
import { installFinisher, type FinishInstallInputs } from "./finishInstall";
import { block, stepsOf, unblock } from "./knownBlocks";
import { failureLine } from "./failureLine";
import type { PanelState, Press } from "./panelState";
import { applyRunMessage } from "./runMessages";
import { runProject } from "./runProject";
import {
  finishedStatus,
  kNoDecisionAfterStep,
  kPressLabels,
  kStepLabels,
  kStoppedBeforeStart,
  kWaitForOtherWork,
  pressLabel,
  pressNotStartedStatus,
  stepNotStartedStatus,
  stepStateOf,
  withoutColours,
} from "./runtimeTexts";
import {
  idleSteps,
  kSteps,
  type PendingRun,
  type RunAction,
  type RunOutcome,
  type RunOutputEvent,
  type RuntimeDecision,
  type RuntimeRequirements,
  type StepName,
  type StepStates,
} from "./runtimeTypes";
import type { RuntimeDecisionModel } from "./useRuntimeDecision";

// Shown when a fresh decision no longer allows the action and gives no sentence of its own.
const kNotAllowedNow = "Kovra ยังไม่อนุญาตคำสั่งนี้สำหรับไฟล์ปัจจุบัน · ยังไม่เริ่ม Build/Test/Run";
export const kStoppedStatus = "หยุด Runtime แล้ว · พร้อมเริ่มรอบใหม่";
const kInstallLabel = kPressLabels.install;
const kStopLabel = kPressLabels.stop;

// What the run and the stop read and set of the panel's state, and what they hand on to the end of
// an installation run.
export type RunExecutionInputs = FinishInstallInputs &
  Pick<
    PanelState,
    | "latest"
    | "mounted"
    | "activeRunRef"
    | "installRef"
    | "fixErrorRef"
    | "stopRequested"
    | "failureText"
    | "fixChosen"
    | "currentStep"
    | "keptSteps"
    | "succeeded"
    | "pending"
    | "consumed"
    | "terminal"
    | "setError"
    | "sayError"
    | "beginPress"
    | "setStatus"
    | "setPreview"
    | "setFixErrorText"
    | "setSteps"
    | "shownSteps"
    | "setFinished"
    | "setAdvisory"
    | "setResult"
    | "resultBeforePress"
    | "setRunning"
    | "setActiveRunId"
    | "setInstallState"
    | "setRequirements"
    | "setDialogError"
    | "projectId"
    | "sameProject"
    | "rescan"
    | "dropPending"
    | "raiseWake"
    | "consume"
  >;

export function runExecution(
  s: RunExecutionInputs,
  decision: Pick<
    RuntimeDecisionModel,
    | "dropDecision"
    | "dropUntilPress"
    | "askDecision"
    | "applyDecision"
    | "noteDecisionFailure"
    | "allowed"
    | "allowedBy"
    | "staticWebRef"
  >,
) {
  const { latest, mounted, activeRunRef, installRef, fixErrorRef, stopRequested, failureText, fixChosen } = s;
  const { currentStep, keptSteps, succeeded, pending, consumed, terminal } = s;
  const { setError, sayError, beginPress, setStatus, setPreview, setFixErrorText, setSteps, shownSteps, setFinished } = s;
  const { setAdvisory } = s;
  const { setResult, resultBeforePress } = s;
  const { setRunning, setActiveRunId, setInstallState, setRequirements, setDialogError } = s;
  const { projectId, sameProject, rescan, dropPending, raiseWake, consume, blocks, fingerprint } = s;
  const { dropDecision, dropUntilPress, askDecision, applyDecision, noteDecisionFailure, allowed, allowedBy, staticWebRef } =
    decision;
  const finishInstall = installFinisher(s, decision);

  // What a run's messages tell it of its steps: which began, and how to move the chips when one does.
  type StepMarks = {
    started: Set<StepName>;
    began: Set<StepName>;
    asked: () => void;
    stepBegins: (name: StepName) => void;
    refusedBeforeStart: (name: StepName) => void;
    /** The sequence's step refused at its start, if one was. */
    refused: StepName | null;
  };

  const handleMessage = (runId: string, action: RunAction, pipeline: boolean, message: RunOutputEvent, marks: StepMarks) => {
    if (!mounted.current || activeRunRef.current !== runId) return;
    applyRunMessage(message, action, pipeline, {
      ...marks,
      activeRunId: activeRunRef.current,
      currentStep,
      succeeded: succeeded.current,
      setError,
      setStatus,
      setPreview,
      setFixErrorText,
      setStep: (name, state) => setSteps((now) => ({ ...now, [name]: state })),
      setFinished: () => setFinished(true),
      addFailureText: (text) => (failureText.current += text),
      writeOutput: (stream, text) => terminal.writeStream(stream, text),
    });
  };

  // A failed run's output becomes the fix-error text; compiler codes found in complete output are
  // reported to the service, whose reply may carry a model advisory for the same source epoch.
  const collectFailureEvidence = async (outcome: RunOutcome, step: StepName, id: string, epoch: number) => {
    const evidence = buildRepairEvidence(failureText.current);
    if (outcome.status === "FAILED" || (outcome.status === "COMPLETED" && outcome.exitCode !== 0)) {
      setFixErrorText(evidence.text || withoutColours(failureText.current).trim());
    }
    if (evidence.codes.length === 0 || !outcome.outputComplete) return;
    try {
      const reply = await invoke<RuntimeRequirements>("check_runtime_requirements", {
        projectId: id,
        action: step,
        args: [],
        hasInput: false,
        failureFacts: {
          status: outcome.status,
          exit_code: outcome.exitCode,
          compiler_codes: evidence.codes,
          output_complete: true,
        },
      });
      if (sameProject(id) && latest.current.sourceEpoch === epoch) setAdvisory(modelAdvisoryText(reply.model_advisory));
    } catch {
      // The report only adds an advisory line; the run's result stands without it.
    }
  };

  // After a run that was not stopped the continuation moves on: to a repair of its failure, or to the
  // test its build was for (continuation.ts decides which).
  const settlePending = (
    outcome: RunOutcome,
    action: RunAction,
    pipeline: boolean,
    d: RuntimeDecision,
    summary: ProjectSummary,
  ) => {
    // The run went on from an applied repair (its continuation still names the repair): when it did
    // not pass, the chat that applied the repair says what to do next.
    const run = pending.current;
    const repair = run?.repairRequestId;
    const passed = outcome.status === "COMPLETED" && outcome.exitCode === 0;
    if (repair && !passed) latest.current.onRepairRunFailed?.(repair);
    const evidence = fixErrorRef.current || withoutColours(failureText.current).trim();
    pending.current = settleAfterRun(run, outcome, action, d, projectFingerprint(summary), evidence);
    if (pending.current) raiseWake();
    // Nothing is left to run for what the user pressed: the repaired files passed every step it ran.
    else if (repair && passed && run) latest.current.onRepairRunPassed?.(repair, passedStepsText(run, action, pipeline));
  };

  // The steps the continuation ran since the repair, all passed: a pipeline's own, else the build a
  // press needed before its step.
  const passedStepsText = (run: PendingRun, action: RunAction, pipeline: boolean) => {
    const steps: StepName[] = pipeline
      ? (["build", "test", "run"] as const).filter((step) => succeeded.current.has(step))
      : run.buildDone && action !== "build"
        ? ["build", action]
        : [action];
    return steps.map((step) => kStepLabels[step]).join("/");
  };

  // `of` is the press the run ends (after its source and tool checks); an installation started from
  // the dialog is a press by itself, whose fresh decision comes before start_runtime.
  const executeRun = async (action: RunAction, pipeline: boolean, install: boolean, of: Press | null = null) => {
    const id = projectId();
    const p = latest.current;
    // An installation asked while other work of the window runs does not start: the dialog says so
    // (its button would otherwise read "installing" with nothing running).
    if (install && mounted.current && id && p.busyElsewhere) {
      setDialogError(kWaitForOtherWork);
      return;
    }
    if (install) setInstallState("installing");
    else setRequirements(null);
    if (!mounted.current || !id || p.busyElsewhere || (!install && !allowed(action, pipeline))) return;
    const press = of ?? { commands: pressCommands(), label: install ? kInstallLabel : kStepLabels[action] };
    if (of === null) beginPress();
    keptSteps.current = null;
    const runId = crypto.randomUUID();
    const epoch = p.sourceEpoch;
    stopRequested.current = false;
    // What the last run left to show beside its output, for a run that turns out not to have run.
    const earlierResult = resultBeforePress.current;
    const earlierFixError = fixErrorRef.current;
    setActiveRunId(runId);
    setError("");
    setFixErrorText("");
    setAdvisory("");
    failureText.current = "";
    fixChosen.current = false;
    setFinished(false);
    setResult(null);
    setPreview(null);
    setStatus("กำลังตรวจโปรเจกต์และเตรียมคำสั่ง…");
    setRunning(true);
    currentStep.current = "build";
    succeeded.current = new Set();
    // The chips speak of steps that ran: they move once this run's step begins (its confirmation
    // question is up, or the pipeline's first step starts), not while the run is being prepared, and
    // a run that ends before any of its steps began puts them back as they were then. An
    // installation is no step: the chips wait for the decision after it.
    let chipsBefore: StepStates | null = null;
    const marks: StepMarks = {
      started: new Set<StepName>(),
      began: new Set<StepName>(),
      asked: () => {
        if (install) return;
        chipsBefore ??= shownSteps.current;
        if (action === "build") setSteps({ build: "running", test: "idle", run: "idle" });
        else if (action === "test") setSteps((now) => ({ ...now, test: "running", run: "idle" }));
        else setSteps((now) => ({ ...now, run: "running" }));
      },
      stepBegins: (name) => {
        if (chipsBefore !== null) return;
        chipsBefore = shownSteps.current;
        const later = kSteps.slice(kSteps.indexOf(name) + 1);
        setSteps((now) => ({ ...now, ...Object.fromEntries(later.map((step) => [step, "idle"])), [name]: "running" }));
      },
      refused: null,
      // A sequence's step refused at its start: nothing of the press ran when it was the first, and
      // the chips are as they were; after steps that ran, it did not run on the files they left.
      refusedBeforeStart: (name) => {
        marks.refused = name;
        const before = chipsBefore;
        if (marks.started.size === 0 && before !== null) setSteps(before);
        else setSteps((now) => ({ ...now, [name]: "idle" }));
      },
    };
    p.onBusy(true);
    const step = () => (pipeline ? currentStep.current : action);
    // The name beside the run's error line: the step that failed or was refused, the installation,
    // or, for a sequence refused before any step was announced, the press itself.
    const failedLabel = (announced: boolean) => {
      if (install) return kInstallLabel;
      if (staticWebRef.current) return pressLabel(action, false, true);
      return pipeline && !announced ? press.label : kStepLabels[step()];
    };
    // The run's result once the desktop returned one: a failure before that means the step did not
    // start on these files; a failure after it (the rescan or the decision that follows) leaves the
    // step's own result standing.
    let ended: RunOutcome | null = null;
    // Set when a decision this run asked for could not be had: that failure refused no step, and its
    // line goes once a later decision is answered.
    let decisionFailed = false;
    const decided = (reply: Promise<RuntimeDecision>) =>
      reply.catch((failure: unknown) => {
        decisionFailed = true;
        throw failure;
      });
    try {
      const summary = await rescan();
      const fresh = await decided(press.commands.command(askDecision(null, null)));
      if (!sameProject(id)) throw new Error("โปรเจกต์เปลี่ยนแล้ว กรุณาเลือกใหม่");
      if (!install && !allowedBy(fresh, projectFingerprint(summary), action, pipeline)) {
        latest.current.onSnapshot(summary);
        dropUntilPress();
        throw new Error(fresh.message || kNotAllowedNow);
      }
      latest.current.onSnapshot(summary);
      // What the last run printed, kept until this one is known to have run.
      const earlier = terminal.text;
      terminal.reset();
      terminal.flush();
      const outcome = await press.commands.command(
        runProject({
          runId,
          projectId: id,
          action,
          pipeline,
          install,
          onMessage: (message) => handleMessage(runId, action, pipeline, message, marks),
          onOrderError: () => {
            if (!mounted.current) return;
            sayError(failedLabel(true), "ลำดับ Output ไม่ถูกต้อง กำลังหยุด Runtime");
            dropDecision();
          },
        }),
      );
      ended = outcome;
      if (!mounted.current) return;
      if (!install) unblock(blocks.current, stepsOf(action, pipeline));
      terminal.flush();
      setResult(outcome);
      setPreview(null);
      // A question answered No (or closed) ran nothing: what the session knows of these files, such
      // as a Build that is current, stays, and the run ends as any other with "ยกเลิกก่อนรัน".
      const declined = outcome.status === "CANCELLED" && !stopRequested.current && !pipeline && !install;
      // Nor does it empty the output the chips still speak of (a Run that passed keeps "Run: สำเร็จ"):
      // that output comes back with its own figures, and below with the repair it offered.
      const restored = declined && terminal.text === "";
      if (restored) {
        terminal.reset(earlier);
        terminal.flush();
        setResult(earlierResult);
      }
      if (!declined && (stopRequested.current || outcome.status === "STOPPED" || outcome.status === "CANCELLED")) {
        dropPending();
        if (installRef.current === "installing") setInstallState("idle");
        let resetFailure = "";
        await invoke("reset_runtime_session", { projectId: id }).catch((failure) => (resetFailure = failureLine(failure)));
        if (!sameProject(id)) return;
        setResult(null);
        setPreview(null);
        sayError(kStopLabel, resetFailure);
        setFixErrorText("");
        setAdvisory("");
        setFinished(true);
        // The step the user stopped reads stopped; a run cancelled before it ran reads as not run. The
        // steps that passed on these files before it still read so: a sequence's own, or, before a
        // single step, those its question found passed ahead of it.
        const stopped = stopRequested.current || outcome.status === "STOPPED" ? step() : null;
        const kept: Partial<StepStates> = {};
        const earlier = chipsBefore ?? shownSteps.current;
        for (const name of kSteps) {
          const passed = pipeline
            ? succeeded.current.has(name)
            : kSteps.indexOf(name) < kSteps.indexOf(action) && earlier[name] === "success";
          if (passed && name !== stopped) kept[name] = "success";
        }
        if (stopped) kept[stopped] = "stopped";
        keptSteps.current = Object.keys(kept).length > 0 ? { states: kept, print: fingerprint() } : null;
        setSteps({ ...idleSteps, ...kept });
        setStatus(kStoppedStatus);
        dropDecision();
        latest.current.onFinished(outcome);
        return;
      }
      if (install) {
        await finishInstall(outcome, runId, id, decided);
        return;
      }
      await collectFailureEvidence(outcome, step(), id, epoch);
      if (!sameProject(id)) return;
      if (outcome.outputError) {
        sayError(failedLabel(true), "ลำดับ Output ไม่ถูกต้อง ผลนี้ใช้ยืนยัน Build/Test ไม่ได้ กรุณากด Build ใหม่");
      } else if (!outcome.outputComplete) {
        sayError(failedLabel(true), "โปรแกรมจบแล้ว แต่รับ Output ไม่ครบ ดู exit code ด้านล่างก่อนดำเนินการต่อ");
      }
      setStatus(finishedStatus(outcome, step()));
      const after = await rescan();
      latest.current.onSnapshot(after);
      const whole = outcome.outputComplete && outcome.outputError === null;
      const d = await decided(press.commands.command(askDecision(runId, whole)));
      if (!sameProject(id) || latest.current.sourceEpoch !== epoch) return;
      applyDecision(d);
      settlePending(outcome, action, pipeline, d, after);
      // Only after the continuation settled: the offer is the earlier run's, not evidence of this one.
      if (restored) setFixErrorText(earlierFixError);
      latest.current.onFinished(outcome);
    } catch (failure) {
      dropPending();
      if (mounted.current) {
        const name = step();
        if (pipeline || action !== "run") dropUntilPress();
        const text = failureLine(failure);
        sayError(failedLabel(marks.started.size > 0 || marks.refused !== null || ended !== null), text);
        if (decisionFailed) noteDecisionFailure(text);
        const before = chipsBefore;
        if (ended !== null && !install && !stopRequested.current) {
          // The step ran and ended; only what came after it failed. Its chip and status keep its own
          // result (a question answered No ran nothing: the chips are as they were), and the status
          // says beside it that no decision followed (the error line says why).
          const own = ended;
          const state = stepStateOf(own);
          if (!pipeline && state !== null) setSteps((now) => ({ ...now, [name]: state }));
          else if (!pipeline && before !== null) setSteps(before);
          setStatus(`${finishedStatus(own, name)} · ${kNoDecisionAfterStep}`);
        } else if (install) {
          setInstallState("idle");
          setDialogError(text);
          setStatus("Runtime ไม่สำเร็จ");
        } else {
          // The desktop refused the step to start on these files; a decision that could not be had
          // refused nothing.
          if (ended === null && !decisionFailed) {
            // The block names the refusal itself; the error line above says how far the request got.
            block(blocks.current, [name], { fingerprint: fingerprint(), reason: refusalWords(failure, text), fromCheck: false });
          }
          if (marks.started.has(name)) {
            setSteps((now) => ({ ...now, [name]: "error" }));
            setStatus("Runtime ไม่สำเร็จ");
          } else if (marks.started.size > 0) {
            // A sequence whose earlier steps ran: theirs stand, and this one's chip says what it said.
            setStatus(stepNotStartedStatus(kStepLabels[name]));
          } else {
            // Nothing of the press ran (the run was refused on its way to the step's question): the
            // chips keep what they said of the files, an earlier Build's success too.
            if (before !== null) setSteps(before);
            setStatus(pressNotStartedStatus(pressLabel(action, pipeline, staticWebRef.current), kStoppedBeforeStart));
          }
        }
      }
    } finally {
      if (activeRunRef.current === runId) setActiveRunId(null);
      if (mounted.current) {
        terminal.flush();
        setRunning(false);
        latest.current.onBusy(false);
      }
    }
  };

  // A stop gives up the continuation too, and the repair verification it may have waited for.
  const stopRun = async () => {
    dropPending();
    const verification = latest.current.repairVerification;
    if (verification && !consumed.current.has(verification.id)) consume(verification);
    const runId = activeRunRef.current;
    if (!runId) return;
    stopRequested.current = true;
    setStatus("กำลังหยุด process ทั้งชุด…");
    try {
      await invoke("stop_runtime", { runId });
    } catch (failure) {
      stopRequested.current = false;
      if (mounted.current) sayError(kStopLabel, failureLine(failure));
    }
  };

  return { executeRun, stopRun };
}

export type RunExecution = ReturnType<typeof runExecution>;

/** A refusal's own words: the native record's message, else the line the error shows. */
function refusalWords(failure: unknown, line: string): string {
  const message = typeof failure === "object" && failure !== null ? (failure as { message?: unknown }).message : undefined;
  return typeof message === "string" && message !== "" ? message : line;
}
