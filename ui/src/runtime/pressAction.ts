// A press of Build, Test or Run (or the composer's one-press button, or the continuation starting the
// original action again): before anything runs, the saved sources are checked and the tools the
// action needs; a failed check becomes a repair the continuation hands to the chat, missing tools
// make the press wait for their installation. The press is the continuation (`PendingRun`) from
// its start: after each wait it goes on only while it is still the one pending, for the same
// project, source epoch and saved files. Also the plain re-check of the saved files' syntax.

import { invoke, isDesktop } from "../bridge";
import { pressCommands } from "../errors/answeredPress";
import { projectFingerprint } from "../frame/applyRefresh";
import type { SourceCheck } from "../proposal/plan";
import { repairOf, stepToStart } from "./continuation";
import { failureLine } from "./failureLine";
import type { PanelState } from "./panelState";
import type { RequirementsCheck } from "./requirementsCheck";
import type { RunExecution } from "./runExecution";
import {
  checkDraft,
  configurationIssueLines,
  diagnosticLines,
  kNoDecision,
  kNotOffered,
  kPressLabels,
  kSyntaxCheckFailed,
  pressLabel,
  pressNotStartedStatus,
  syntaxCheckStatus,
} from "./runtimeTexts";
import type { PendingRun, RunAction } from "./runtimeTypes";
import type { RuntimeDecisionModel } from "./useRuntimeDecision";

// A press that was given up after one of its waits says why, so none ends without a word.
export const kSavedDuringCheck =
  "ไฟล์ถูกบันทึกระหว่างตรวจโค้ด · ยังไม่เริ่ม Build/Test/Run · กดอีกครั้งเพื่อเริ่มกับไฟล์ที่บันทึกแล้ว";
export const kChangedDuringCheck =
  "งานอื่นเริ่มหรือผลตัดสินของ Kovra เปลี่ยนระหว่างตรวจ · ยังไม่เริ่ม Build/Test/Run · กดอีกครั้ง";
const kPressNotStarted = "ยังไม่เริ่ม Build/Test/Run";
export const kChangedWhileChecking = "ไฟล์เปลี่ยนระหว่างตรวจโค้ด กรุณาเริ่มใหม่";
const kCheckingSources = "กำลังตรวจโค้ดก่อน Build/Test/Run…";

// What the press and the syntax re-check read and set of the panel's state.
export type PressFlowInputs = Pick<
  PanelState,
  | "latest"
  | "mounted"
  | "known"
  | "activeRunRef"
  | "runningRef"
  | "checkingRef"
  | "fixErrorRef"
  | "declinedRepair"
  | "lastRequirements"
  | "pending"
  | "keptSteps"
  | "failureText"
  | "terminal"
  | "setChecking"
  | "setRunning"
  | "setStatus"
  | "sayError"
  | "beginPress"
  | "setSourceCheck"
  | "setFixErrorText"
  | "setRequirements"
  | "projectId"
  | "fingerprint"
  | "sameProject"
  | "rescan"
  | "dropPending"
  | "raiseWake"
>;

export function pressFlow(
  s: PressFlowInputs,
  decision: Pick<
    RuntimeDecisionModel,
    | "decisionRef"
    | "staticWebRef"
    | "offered"
    | "allowed"
    | "dropDecision"
    | "askForPress"
    | "noteFilesChanged"
    | "decisionIsCurrent"
  >,
  { checkRequirements }: Pick<RequirementsCheck, "checkRequirements">,
  { executeRun }: Pick<RunExecution, "executeRun">,
) {
  const { latest, mounted, known, activeRunRef, runningRef, checkingRef, fixErrorRef, declinedRepair, lastRequirements } = s;
  const { pending, keptSteps, failureText, terminal } = s;
  const { setChecking, setRunning, setStatus, sayError, beginPress, setSourceCheck, setFixErrorText, setRequirements } = s;
  const { projectId, fingerprint, sameProject, rescan, dropPending, raiseWake } = s;
  const { decisionRef, staticWebRef, offered, allowed, dropDecision, askForPress, noteFilesChanged, decisionIsCurrent } =
    decision;

  // The continuation waits for a repair of `draft`; the wake-up step hands the draft to the chat.
  const requestRepair = (run: PendingRun, draft: string) => {
    pending.current = repairOf(run, draft);
    raiseWake();
  };

  // The frame learns of the files a press found once the press has ended (a run tells it before it
  // starts): a new summary from the frame has the decision asked again, which must not replace the
  // decision the press asked for itself while it still acts on it.
  const tellFrame = () => {
    const summary = known.current;
    const shown = latest.current.project;
    if (summary && shown && sameProject(summary.id) && projectFingerprint(shown) !== projectFingerprint(summary)) {
      latest.current.onSnapshot(summary);
    }
  };

  /** A press of Build, Test, Run or the composer button: check the sources and tools, then run. */
  const pressSteps = async (action: RunAction, pipeline: boolean, resume: boolean, checked: { began: boolean }) => {
    const p = latest.current;
    const id = projectId();
    if (!id || activeRunRef.current || runningRef.current || p.busyElsewhere || p.dirty || !isDesktop) return;
    if (checkingRef.current) return;
    // The press's commands that ask the service, from its decision and source check to its run: once
    // one of them reached the service, a later one that could not send its request does not say that
    // nothing was sent.
    const press = pressCommands();
    const label = pressLabel(action, pipeline, staticWebRef.current);
    setChecking(true);
    p.onBusy(true);
    beginPress();
    setStatus(kCheckingSources);
    checked.began = true;
    let proceed = false;
    let run: PendingRun | null = null;
    // Gives the press up after a wait, on the error line (a decision that arrives next replaces the
    // status). A press that another took the place of leaves the words to that one, and a draft's own
    // note already says why nothing starts.
    const giveUp = (why: string) => {
      if (run === null || pending.current !== run) return;
      dropPending();
      if (mounted.current && sameProject(id) && !latest.current.dirty) sayError(label, why);
    };
    try {
      // The press starts from the files as they are now: a change made before it (a build by hand, a
      // test that wrote caches, an install) is no change during its check. Files other than the ones
      // the panel knew void its chips and decision; the press asks for a decision on these first.
      const before = fingerprint();
      const start = await rescan();
      if (projectFingerprint(start) !== before) noteFilesChanged(start, false);
      if (!decisionIsCurrent()) {
        // No decision for these files (none could be had, or they changed): the press asks first and
        // goes on only where the answer allows the step; when none comes, the error line says why.
        const asked = await askForPress(press, label);
        if (asked === "failed" && sameProject(id)) setStatus(pressNotStartedStatus(label, kNoDecision));
        if (asked === "stale" && sameProject(id) && !latest.current.dirty) sayError(label, kChangedDuringCheck);
        if (asked !== "arrived") return;
      }
      if (!offered(action, pipeline)) {
        setStatus(pressNotStartedStatus(label, decisionRef.current?.message || kNotOffered));
        return;
      }
      const now = latest.current;
      if (!sameProject(id) || activeRunRef.current || runningRef.current || now.busyElsewhere || now.dirty) {
        if (sameProject(id) && !now.dirty) sayError(label, kChangedDuringCheck);
        return;
      }
      setStatus(kCheckingSources);
      run = resume
        ? pending.current
        : { id: crypto.randomUUID(), projectId: id, action, pipeline, fingerprint: fingerprint(), waiting: "checking" };
      if (!run || run.projectId !== id) return;
      // A resumed press goes on with the files as they are now.
      run.fingerprint = fingerprint();
      run.waiting = "checking";
      pending.current = run;
      const pressed = run;
      const epoch = latest.current.sourceEpoch;
      const stale = () =>
        !sameProject(id) || latest.current.sourceEpoch !== epoch || latest.current.dirty || pending.current !== pressed;

      const check = await press.command(invoke<SourceCheck>("check_saved_project", { projectId: id, preflight: true }));
      if (stale()) return giveUp(kSavedDuringCheck);
      const summary = await rescan();
      if (stale()) return giveUp(kSavedDuringCheck);
      if (projectFingerprint(summary) !== pressed.fingerprint) {
        // Written while the sources were checked: the check spoke of other files. The chips and the
        // decision go with them; the frame learns of the files found as the press ends, so the
        // decision is asked for them and the next press starts on them.
        noteFilesChanged(summary, false);
        throw new Error(kChangedWhileChecking);
      }
      setSourceCheck(check);
      if (check?.status !== "PASSED") {
        const lines = diagnosticLines(check);
        if (check?.status === "FAILED" && lines) {
          terminal.reset(`[source check]\n${lines}\n`);
          terminal.flush();
          failureText.current = lines;
          setFixErrorText(lines);
          requestRepair(pressed, checkDraft(lines));
          setStatus("พบปัญหาในโค้ด · แก้และ Apply ก่อนดำเนินการต่อ");
        } else {
          dropPending();
          sayError(label, "ยังตรวจโค้ดไม่ครบ · ยังไม่เริ่ม Build/Test/Run");
        }
        return;
      }
      // A known failure is repaired before it is run again, unless the user closed that very repair.
      const offer = decisionRef.current?.fix_error;
      if (offer?.available === true && fixErrorRef.current && fixErrorRef.current !== declinedRepair.current) {
        requestRepair(pressed, `${offer.prefix ?? ""}${fixErrorRef.current}${offer.suffix ?? ""}`);
        return;
      }
      proceed = true;
    } catch (failure) {
      // The press's continuation ends here, unless another press took its place meanwhile.
      if (run === null || pending.current === run) dropPending();
      if (mounted.current) {
        sayError(label, failureLine(failure));
        setStatus(kPressNotStarted);
      }
    } finally {
      setChecking(false);
      if (mounted.current) latest.current.onBusy(false);
    }
    if (!proceed || run === null) return;
    // A Test, or the Run of a project that starts its build, on files not built yet builds first; the
    // continuation then starts the pressed step.
    // A Build that passed on these files before a stop counts as made: the stop reset the service's
    // memory of it, not the files it built.
    const files = latest.current.project?.files ?? [];
    const kept = keptSteps.current;
    const builtHere = run.buildDone === true || (kept?.print === fingerprint() && kept.states.build === "success");
    const runAction = stepToStart(action, pipeline, builtHere, decisionRef.current, allowed("build", false), files);
    const answer = () => lastRequirements.current;
    lastRequirements.current = null;
    const ready = await checkRequirements(runAction, false, pipeline, { commands: press, label });
    if (!ready) {
      if (pending.current !== run) return;
      const last = answer();
      // No answer: the check failed, and its error line says why (the press's words must not cover
      // it), or it did not start, work elsewhere having begun; there is nothing to wait for.
      if (last === null && press.failed()) {
        dropPending();
        if (mounted.current && sameProject(id)) setStatus(kPressNotStarted);
        return;
      }
      if (last === null) return giveUp(kChangedDuringCheck);
      const issues = last?.configuration_issues ?? [];
      if (last?.configuration_repair_available === true && issues.length > 0) {
        setRequirements(null);
        const lines = configurationIssueLines(issues);
        setFixErrorText(lines);
        requestRepair(run, checkDraft(lines));
      } else {
        pending.current = { ...run, waiting: "dependencies" };
        raiseWake();
      }
      return;
    }
    if (pending.current !== run) return;
    // The run starts only on a decision that still allows it for these files; one being asked again
    // (work elsewhere began and ended meanwhile) is not waited for.
    if (!allowed(runAction, pipeline) || latest.current.busyElsewhere) return giveUp(kChangedDuringCheck);
    run.waiting = "running";
    await executeRun(runAction, pipeline, false, { commands: press, label });
  };

  // However a press that began its check ended (given up after a wait, refused, handed to a repair or
  // to the tools' installation), the line no longer says that the sources are being checked.
  const pressAction = async (action: RunAction, pipeline: boolean, resume = false) => {
    const checked = { began: false };
    try {
      await pressSteps(action, pipeline, resume, checked);
    } finally {
      if (checked.began && mounted.current) {
        setStatus((current) => (current === kCheckingSources ? kPressNotStarted : current));
        tellFrame();
      }
    }
  };

  const recheckSyntax = async () => {
    const id = projectId();
    const p = latest.current;
    if (!id || runningRef.current || p.busyElsewhere || checkingRef.current) return;
    const press = pressCommands();
    setRunning(true);
    p.onBusy(true);
    beginPress();
    dropDecision();
    setStatus("กำลังตรวจ syntax ของไฟล์ปัจจุบัน…");
    try {
      const check = await press.command(invoke<SourceCheck>("check_saved_project", { projectId: id }));
      if (sameProject(id)) {
        setSourceCheck(check, "recheck");
        // The check's own result ends its status; a decision that arrives next replaces it.
        setStatus(syntaxCheckStatus(check));
        if (known.current) latest.current.onSnapshot({ ...known.current });
      }
    } catch (failure) {
      if (mounted.current) {
        sayError(kPressLabels.syntaxRecheck, failureLine(failure));
        setStatus(kSyntaxCheckFailed);
      }
    } finally {
      if (mounted.current) {
        setRunning(false);
        latest.current.onBusy(false);
      }
    }
  };

  return { pressAction, recheckSyntax };
}

export type PressFlow = ReturnType<typeof pressFlow>;
