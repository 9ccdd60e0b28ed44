// The runtime panel's state machine: the service's decision on what may run, a press that checks the
// saved sources and the tools before it runs, the run itself with its ordered output, stops, and the
// continuation that waits through a repair or an installation and then starts the original action
// again. Everything that code resuming after a wait reads is kept in refs and checked after each wait,
// so a late answer for an unmounted panel, another project, another run or older files is dropped.
//
// The parts, each on the fields of panelState.ts's shared state its inputs name, and only on what it
// names of the parts above it:
//   useRuntimeDecision  the decision and its refresh when files, runs or the connection change
//   requirementsCheck   the tool check and the requirements dialog
//   runExecution        the run (finishInstall: the end of an installation run) and stop
//   pressAction         the checks before a run, and the re-check of the saved files' syntax
//   terminalActions     program input, the preview, clearing the output
//   useContinuation     the repair loop's effects and the fix-error button
// The effects run in the order the parts are called here; the unmount clean-up comes last.

import { useEffect } from "react";
import { invoke } from "../bridge";
import { usePanelState } from "./panelState";
import { pressFlow } from "./pressAction";
import { requirementsCheck } from "./requirementsCheck";
import { runExecution } from "./runExecution";
import type { RuntimePanelProps, StepName } from "./runtimeTypes";
import { terminalActions } from "./terminalActions";
import { useContinuation } from "./useContinuation";
import { useRuntimeDecision } from "./useRuntimeDecision";

export { kInitialStatus } from "./panelState";
export { kFilesChanged } from "./useRuntimeDecision";
export { kInputTooLong } from "./terminalActions";
export { kStoppedStatus } from "./runExecution";

export function useRuntimePanel(props: RuntimePanelProps) {
  const s = usePanelState(props);
  const decision = useRuntimeDecision(s);
  const toolCheck = requirementsCheck(s);
  const run = runExecution(s, decision);
  const press = pressFlow(s, decision, toolCheck, run);
  const controls = terminalActions(s);
  const { chooseFixError } = useContinuation(s, decision, press);

  // Unmount: a run of this panel must not outlive it.
  const { mounted, checkGeneration, activeRunRef, terminal } = s;
  useEffect(() => {
    mounted.current = true;
    const output = terminal;
    return () => {
      mounted.current = false;
      checkGeneration.current += 1;
      const runId = activeRunRef.current;
      if (runId) invoke("stop_runtime", { runId }).catch(() => {});
      output.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The chips that read "สำเร็จ" because a Stop kept them (a decision since knew nothing of them).
  const kept = s.keptSteps.current;
  const keptByStop = (step: StepName) =>
    kept !== null && kept.print === s.fingerprint() && kept.states[step] === "success" && s.steps[step] === "success";

  return {
    decision: decision.decision,
    keptByStop,
    staticWeb: decision.staticWeb,
    decisionUnavailable: decision.unavailable,
    steps: s.steps,
    status: s.status,
    error: s.error,
    errorLabel: s.errorOwner?.error === s.error ? s.errorOwner.label : null,
    advisory: s.advisory,
    running: s.running,
    activeRunId: s.activeRunId,
    finished: s.finished,
    result: s.result,
    preview: s.preview,
    fixErrorText: s.fixErrorText,
    checking: s.checking,
    requirements: s.requirements,
    coverage: s.coverage,
    installState: s.installState,
    dialogError: s.dialogError,
    sourceCheck: s.sourceCheck,
    sourceCheckOrigin: s.sourceCheckOrigin,
    hasOutput: s.hasOutput,
    waitingForDependencies: s.pending.current?.waiting === "dependencies",
    terminal,
    allowed: decision.allowed,
    offered: decision.offered,
    knownStepReason: decision.knownStepReason,
    pressAction: press.pressAction,
    executeRun: run.executeRun,
    stopRun: run.stopRun,
    clearOutput: controls.clearOutput,
    chooseFixError,
    openPreview: controls.openPreview,
    sendInput: controls.sendInput,
    recheckSyntax: press.recheckSyntax,
    checkRequirements: toolCheck.checkRequirements,
    closeRequirements: toolCheck.closeRequirements,
    recheckRequirements: toolCheck.recheckRequirements,
  };
}

export type RuntimePanelModel = ReturnType<typeof useRuntimePanel>;
