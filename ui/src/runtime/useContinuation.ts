// The continuation's wiring: what keeps the user's original action (`PendingRun`) alive through a
// repair or an installation and starts it again afterwards. The decisions themselves are the pure
// functions of continuation.ts; the effects here feed them the panel's latest state and carry out
// what they return. A continuation is dropped as soon as the files it was made for are gone, the
// repair is cancelled or the editor holds unsaved changes. Also the terminal's fix-error button
// (useChosenRepair), the repair the user chooses by hand, whose verification then runs the whole
// pipeline.

import { useEffect, useRef } from "react";
import { receiveVerification, wakeStep } from "./continuation";
import type { PanelState } from "./panelState";
import type { PressFlow } from "./pressAction";
import { pressLabel, repairNotRunStatus } from "./runtimeTexts";
import type { RuntimePanelProps } from "./runtimeTypes";
import { useChosenRepair, type ChosenRepairInputs } from "./useChosenRepair";
import type { RuntimeDecisionModel } from "./useRuntimeDecision";

// What the continuation's effects read and set of the panel's state; of the props, the ones whose
// change makes those effects look again.
export type ContinuationInputs = ChosenRepairInputs &
  Pick<
    PanelState,
    | "latest"
    | "known"
    | "activeRunRef"
    | "fixErrorRef"
    | "declinedRepair"
    | "pending"
    | "consumed"
    | "wake"
    | "setError"
    | "setStatus"
    | "projectId"
    | "fingerprint"
    | "raiseWake"
    | "dropPending"
    | "consume"
    | "projectPrint"
    | "running"
    | "checking"
  > & { props: Pick<RuntimePanelProps, "repairVerification" | "busyElsewhere" | "repairCancellation" | "dirty"> };

export function useContinuation(
  s: ContinuationInputs,
  decisionModel: Pick<
    RuntimeDecisionModel,
    "decision" | "decisionRef" | "staticWebRef" | "allowed" | "unavailable" | "sayUnavailable"
  >,
  { pressAction }: Pick<PressFlow, "pressAction">,
) {
  const { props, latest, known, activeRunRef, fixErrorRef, declinedRepair, pending, consumed, wake } = s;
  const { setError, setStatus } = s;
  const { projectId, fingerprint, raiseWake, dropPending, consume, projectPrint, running, checking } = s;
  const { decision, decisionRef, staticWebRef, allowed, unavailable, sayUnavailable } = decisionModel;
  // An applied repair whose steps wait for a decision that could not be had: the status says they did
  // not run and how to start them, and the error line below why no decision came.
  const sayRepairNotRun = (label: string) => {
    setStatus(repairNotRunStatus(label));
    sayUnavailable();
  };

  // The terminal's fix-error button (useChosenRepair.ts).
  const { chooseFixError } = useChosenRepair(s, decisionModel);

  // Dropping the continuation when the files it was made for are gone.
  const verification = props.repairVerification;
  useEffect(() => {
    const run = pending.current;
    if (!run || run.waiting === "running" || run.waiting === "checking") return;
    if (run.fingerprint === fingerprint()) return;
    const v = latest.current.repairVerification;
    const awaited =
      run.waiting === "repair" &&
      v !== null &&
      v.repairRequestId === run.repairRequestId &&
      v.projectId === run.projectId &&
      v.fingerprint === fingerprint();
    if (!awaited) dropPending();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPrint, verification, running, props.busyElsewhere, checking]);

  // A repair cancelled in the chat ends the continuation that waited for it; when it was the repair of
  // the stored failure, the user chose not to repair that failure, and the next press runs the step.
  const firstCancellation = useRef(props.repairCancellation);
  useEffect(() => {
    if (props.repairCancellation === firstCancellation.current) return;
    firstCancellation.current = props.repairCancellation;
    const run = pending.current;
    if (run?.waiting === "repair" && run.repairRequestId === props.repairCancellation && fixErrorRef.current) {
      declinedRepair.current = fixErrorRef.current;
    }
    dropPending();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.repairCancellation]);

  // Unsaved changes in the editor: the continuation was made for the saved files.
  useEffect(() => {
    if (props.dirty) dropPending();
  }, [props.dirty]);

  // Receiving a verification after an applied repair.
  useEffect(() => {
    const v = verification;
    const p = latest.current;
    if (!v || consumed.current.has(v.id) || running || p.busyElsewhere || activeRunRef.current || checking) return;
    if (!known.current) return;
    const step = receiveVerification(v, pending.current, projectId(), fingerprint(), p.dirty, allowed("run", true));
    if (step.kind === "consume") {
      consume(v);
      if (step.pending !== undefined) pending.current = step.pending;
      if (step.pending) raiseWake();
      if (step.error) setError(step.error);
    } else if (step.kind === "startPipeline") {
      consume(v);
      p.onShowOutput();
      void pressAction("run", true);
    } else if (unavailable) {
      sayRepairNotRun(pressLabel("run", true, staticWebRef.current));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [verification, running, props.busyElsewhere, checking, projectPrint, decision, unavailable]);

  // The wake-up step: hand a repair draft to the chat, or start the original action again.
  useEffect(() => {
    const p = latest.current;
    if (running || p.busyElsewhere || checking || activeRunRef.current || p.dirty) return;
    const run = pending.current;
    const files = p.project?.files ?? [];
    const step = wakeStep(run, projectId(), fingerprint(), decisionRef.current, allowed("build", false), staticWebRef.current, files);
    if (step.kind === "drop") dropPending();
    else if (step.kind === "repair" && run) {
      pending.current = { ...run, draft: undefined };
      p.onFixError(step.draft, undefined, { id: step.id, forceDialog: true });
    } else if (step.kind === "resume" && allowed(step.action, step.pipeline)) {
      p.onShowOutput();
      void pressAction(step.action, step.pipeline, true);
    } else if (step.kind === "resume" && unavailable && run?.repairRequestId) {
      sayRepairNotRun(pressLabel(step.action, step.pipeline, staticWebRef.current));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wake, verification, running, props.busyElsewhere, checking, decision, unavailable, projectPrint, props.dirty]);

  return { chooseFixError };
}
