// The end of a dependency installation run: the installation may have changed the project's files,
// so the panel rescans, asks for a fresh decision and checks the tools again before it says anything:
// for the step whose check offered the installation (the step a waiting press is to start), never
// for another, which may need what this project lacks (a Build of a package without a build script).
// Only a complete, successful installation after which the tools are ready counts; it releases the
// run that waited for the dependencies, which the continuation then starts again.

import { invoke } from "../bridge";
import { recordCheck } from "./knownBlocks";
import type { PanelState } from "./panelState";
import { checkedStep, kCheckedNotReady } from "./requirementsCheck";
import { kPressLabels } from "./runtimeTexts";
import type { RuntimeDecisionModel } from "./useRuntimeDecision";
import { idleSteps, kSteps, type RunOutcome, type RuntimeDecision, type RuntimeRequirements } from "./runtimeTypes";

// What the end of an installation reads and sets of the panel's state.
export type FinishInstallInputs = Pick<
  PanelState,
  | "latest"
  | "lastRequirements"
  | "blocks"
  | "stopRequested"
  | "pending"
  | "setSteps"
  | "setRequirements"
  | "sayError"
  | "setDialogError"
  | "setInstallState"
  | "setStatus"
  | "sameProject"
  | "rescan"
  | "fingerprint"
  | "raiseWake"
>;

/** After an installation run whose check is still not ready (the check's reason stands in the dialog). */
export const kInstallNotReady =
  "คำสั่งติดตั้งจบแล้ว แต่ยังตรวจไม่พบ dependencies ที่พร้อมใช้ ดูรายละเอียดใน Output ก่อนเลือกลองอีกครั้ง";

export function installFinisher(
  s: FinishInstallInputs,
  decision: Pick<RuntimeDecisionModel, "dropDecision" | "askDecision" | "applyDecision">,
) {
  const { latest, lastRequirements, blocks, stopRequested, pending } = s;
  const { setSteps, setRequirements, sayError, setDialogError, setInstallState, setStatus } = s;
  const { sameProject, rescan, fingerprint, raiseWake } = s;
  const { dropDecision, askDecision, applyDecision } = decision;

  // `decided`: how the run notes a decision it asked for that could not be had.
  return async (
    outcome: RunOutcome,
    runId: string,
    id: string,
    decided: (reply: Promise<RuntimeDecision>) => Promise<RuntimeDecision>,
  ) => {
    const checked = checkedStep(lastRequirements.current);
    dropDecision();
    setSteps(idleSteps);
    const summary = await rescan();
    // The files the installation wrote (a lockfile npm install made) are the press's own: the press
    // that waited for the dependencies goes on with them rather than end as if the user had changed
    // the files.
    const waiting = pending.current;
    if (waiting?.waiting === "dependencies") pending.current = { ...waiting, fingerprint: fingerprint() };
    latest.current.onSnapshot(summary);
    const d = await decided(askDecision(runId, outcome.outputComplete));
    if (!sameProject(id)) return;
    const reply = await invoke<RuntimeRequirements>("check_runtime_requirements", {
      projectId: id,
      action: checked.action,
      args: [],
      hasInput: false,
      pipeline: checked.pipeline,
    });
    if (!sameProject(id)) return;
    lastRequirements.current = reply;
    // Dependencies still missing after the installation: every step needs them, so none is called
    // ready, also once the dialog is closed.
    const reason = reply.message || kCheckedNotReady;
    recordCheck(blocks.current, kSteps, fingerprint(), reply.ready === true, reason);
    applyDecision(d);
    setRequirements(reply);
    if (!outcome.outputComplete) {
      sayError(kPressLabels.install, "รับ Output การติดตั้งไม่ครบ กรุณาตรวจอีกครั้ง");
      setDialogError("รับ Output การติดตั้งไม่ครบ ยังยืนยันว่าติดตั้งสำเร็จไม่ได้");
    }
    const success =
      outcome.status === "COMPLETED" &&
      outcome.exitCode === 0 &&
      outcome.outputComplete &&
      reply.ready === true &&
      !stopRequested.current;
    if (success) {
      setInstallState("installed");
      setDialogError("");
      setStatus("ติดตั้ง dependencies เรียบร้อย · กด Build/Test/Run เพื่อเริ่มงาน");
      if (pending.current?.waiting === "dependencies") {
        pending.current = { ...pending.current, waiting: "resume", fingerprint: fingerprint(), asPressed: true };
        setRequirements(null);
        raiseWake();
      }
    } else {
      setInstallState("idle");
      // The dialog shows the check's own sentence already: its error says what the installation left.
      if (outcome.outputComplete) setDialogError(kInstallNotReady);
    }
    latest.current.onFinished(outcome);
  };
}
