// The check of the tools an action needs, and the requirements dialog it fills: one check at a time,
// each with a generation, so a reply to a check that was closed, superseded or made for another
// project is dropped. A check that finds the tools ready releases a run waiting for them.
//
// The check is asked only when the user presses "ตรวจเครื่องมือ" and before a run: it is a request to
// the service and holds the activity slot, so a step the decision leaves off is explained by the
// decision's own message instead (see RuntimePanel), never by a check of its own.

import { invoke, isDesktop } from "../bridge";
import { pressCommands } from "../errors/answeredPress";
import { failureLine } from "./failureLine";
import { recordCheck, stepsOf } from "./knownBlocks";
import type { PanelState, Press } from "./panelState";
import { kPressLabels, kWaitForOtherWork } from "./runtimeTexts";
import type { RunAction, RuntimeRequirements } from "./runtimeTypes";

export const kCheckedNotReady = "ตรวจเครื่องมือแล้ว · ยังเริ่มงานไม่ได้";
/** The status of a tool check of its own that could not be made (the error line below says why). */
export const kToolCheckFailed = "ตรวจเครื่องมือไม่สำเร็จตามสาเหตุด้านล่าง · ยังไม่ได้เริ่ม Build/Test/Run";

/**
 * The step a requirements reply was asked for, as the reply names it (Build when it names none): an
 * install it offered, and a press of "ตรวจอีกครั้ง", check that same step again.
 */
export function checkedStep(reply: RuntimeRequirements | null | undefined): { action: RunAction; pipeline: boolean } {
  const action = reply?.action;
  const known = action === "build" || action === "test" || action === "run";
  return { action: known ? action : "build", pipeline: reply?.pipeline === true };
}

// The native check of what `action` needs on this machine, without input and extra arguments.
function askRequirements(projectId: string, action: RunAction, pipeline: boolean) {
  return invoke<RuntimeRequirements>("check_runtime_requirements", {
    projectId,
    action,
    args: [],
    hasInput: false,
    pipeline,
  });
}

// What the tool check reads and sets of the panel's state; `requirements` is the dialog as drawn,
// whose action a re-check repeats.
export type RequirementsCheckInputs = Pick<
  PanelState,
  | "latest"
  | "mounted"
  | "checkingRef"
  | "activeRunRef"
  | "lastRequirements"
  | "checkGeneration"
  | "blocks"
  | "pending"
  | "requirements"
  | "setChecking"
  | "setDialogError"
  | "setError"
  | "sayError"
  | "beginPress"
  | "setCoverage"
  | "setStatus"
  | "setRequirements"
  | "setInstallState"
  | "projectId"
  | "sameProject"
  | "fingerprint"
  | "dropPending"
  | "raiseWake"
>;

export function requirementsCheck(s: RequirementsCheckInputs) {
  const { latest, mounted, checkingRef, activeRunRef, lastRequirements, checkGeneration, blocks, pending } = s;
  const { setChecking, setDialogError, setError, sayError, beginPress, setCoverage, setStatus, setRequirements } = s;
  const { setInstallState } = s;
  const { projectId, sameProject, fingerprint, dropPending, raiseWake } = s;

  // `of` is the press the check belongs to (a Build/Test/Run press checks its tools after its source
  // check); a check of its own, from its button, is a press by itself.
  const checkRequirements = async (
    action: RunAction,
    showDialog = true,
    pipeline = false,
    of: Press | null = null,
  ): Promise<boolean> => {
    const id = projectId();
    const p = latest.current;
    if (!id || checkingRef.current || activeRunRef.current || p.busyElsewhere || !isDesktop) return false;
    const press = of ?? { commands: pressCommands(), label: kPressLabels.toolCheck };
    if (of === null) beginPress();
    setChecking(true);
    lastRequirements.current = null;
    const generation = ++checkGeneration.current;
    setDialogError("");
    p.onBusy(true);
    try {
      const reply = await press.commands.command(askRequirements(id, action, pipeline));
      if (!sameProject(id) || generation !== checkGeneration.current) return false;
      setError("");
      lastRequirements.current = reply;
      recordCheck(blocks.current, stepsOf(action, pipeline), fingerprint(), reply.ready === true, reply.message || kCheckedNotReady);
      setCoverage(reply.test_coverage?.message ?? "");
      setStatus(reply.ready ? "เครื่องมือพร้อมแล้ว · ยังไม่ได้เริ่ม Build/Run" : kCheckedNotReady);
      if (showDialog || !reply.ready) {
        setRequirements(reply);
        setInstallState("idle");
      }
      return reply.ready === true;
    } catch (failure) {
      if (sameProject(id) && generation === checkGeneration.current) {
        const text = failureLine(failure);
        setDialogError(text);
        sayError(press.label, text);
        // A check asked from its own button opens no dialog when it fails: the status answers the
        // press (a project past the desktop's source limit, say, whose line may already stand there).
        if (showDialog) setStatus(kToolCheckFailed);
      }
      return false;
    } finally {
      setChecking(false);
      if (mounted.current) latest.current.onBusy(false);
    }
  };

  // Closing the dialog gives up the run that waited for its tools.
  const closeRequirements = () => {
    dropPending();
    checkGeneration.current += 1;
    setDialogError("");
    setInstallState("idle");
    setRequirements(null);
  };

  const recheckRequirements = async () => {
    // The dialog's button stays on while other work of the window runs: a press then says why it
    // checks nothing rather than end without a word.
    if (latest.current.busyElsewhere || activeRunRef.current) {
      setDialogError(kWaitForOtherWork);
      return;
    }
    const { action, pipeline } = checkedStep(s.requirements);
    const ready = await checkRequirements(action, true, pipeline);
    if (ready && pending.current?.waiting === "dependencies") {
      pending.current = { ...pending.current, waiting: "resume", fingerprint: fingerprint(), asPressed: true };
      setRequirements(null);
      raiseWake();
    }
  };

  return { checkRequirements, closeRequirements, recheckRequirements };
}

export type RequirementsCheck = ReturnType<typeof requirementsCheck>;
