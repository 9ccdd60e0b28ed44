// The two actions under a chat answer that carries a proposal ("Apply" and "ตรวจแผนและดู Diff"),
// their status and error lines, and the plan dialog. One prepare or apply runs at a time per proposal;
// a plan handed to the apply step is never applied twice, and only a freshly prepared plan makes Apply
// possible again. Whether the proposal is applied without a click is the service's call, asked through
// `proposal_action_decision`.
//
// The async flows read props and state through `latest`, so a step that resumes after a wait sees the
// dirty paths and the project of that moment, not those of the render that started it.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { pressCommands, type PressCommands } from "../errors/answeredPress";
import { errorMessage } from "../errors/errorMessage";
import { applyPlan, checkedPlan, preparePlan, type ApplyResult, type Plan } from "./plan";
import { kDirtyPlanFiles, kPlanNotWritable, PlanDialog } from "./PlanDialog";
import { RunningTooltip } from "./RunningTooltip";

export interface ProposalActionsProps {
  proposalId: string;
  projectId: string;
  /** No Apply now (a turn or a write under way, the project's program running). */
  disabled: boolean;
  /** No Diff now; it only reads, so by default only what keeps Apply off. */
  previewDisabled?: boolean;
  autoApply?: boolean;
  runtimeBusy?: boolean;
  healthFailed?: boolean;
  /** Paths of open documents with unsaved changes. */
  dirtyPaths: readonly string[];
  onApplying: (working: boolean) => void;
  onApplied: (result: ApplyResult) => void;
}

type Work = "idle" | "preparing" | "applying";

const kResultMismatch = "ผล Apply ไม่ตรงกับแผน กรุณาตรวจ Project Space";

function appliedStatus(result: ApplyResult): string {
  const count = Array.isArray(result.files) ? result.files.length : 0;
  const check = result.sourceCheck?.status;
  if (check === "FAILED") return `เขียนสำเร็จ ${count} ไฟล์ · health check พบ syntax ไม่ผ่าน ดูรายงานและผล Build/Test/Run`;
  if (check === "INCOMPLETE") return `เขียนสำเร็จ ${count} ไฟล์ · ผลตรวจ syntax ยังไม่ครบ`;
  return `เขียนสำเร็จ ${count} ไฟล์ · เปิด Diff ดูการเปลี่ยนแปลงได้`;
}

export function ProposalActions(props: ProposalActionsProps) {
  const { proposalId, disabled, autoApply = false, runtimeBusy = false, healthFailed = false } = props;
  const previewDisabled = props.previewDisabled ?? disabled;
  const [plan, setPlan] = useState<Plan | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [work, setWork] = useState<Work>("idle");
  const [applied, setApplied] = useState(false);
  const [used, setUsed] = useState(false);
  const [error, setError] = useState("");
  // A failed decision request is shown like any failure, but is kept apart so it does not block
  // the dialog's Apply, which only a failed prepare or apply should.
  const [decisionError, setDecisionError] = useState("");
  const [status, setStatus] = useState("");
  const controller = useRef<AbortController | null>(null);
  const autoTriggered = useRef(false);

  const working = work !== "idle";
  const touchesDirty = (files: readonly { path: string }[], dirtyPaths: readonly string[]) =>
    files.some((file) => dirtyPaths.includes(file.path));
  const dirty = plan !== null && touchesDirty(plan.files, props.dirtyPaths);

  const latest = useRef({ props, plan, applied, used, dirty });
  latest.current = { props, plan, applied, used, dirty };

  const begin = (kind: Work): AbortSignal | null => {
    if (controller.current) return null;
    const abort = new AbortController();
    controller.current = abort;
    setWork(kind);
    setError("");
    setDecisionError("");
    latest.current.props.onApplying(true);
    return abort.signal;
  };

  const end = () => {
    controller.current = null;
    setWork("idle");
    // Told even after unmounting: the frame's write guard must not stay raised.
    latest.current.props.onApplying(false);
  };

  const prepare = async (signal: AbortSignal): Promise<Plan> => {
    const { proposalId: asked } = latest.current.props;
    const reply = await preparePlan(asked, signal);
    const fresh = checkedPlan(reply, asked, latest.current.props.projectId);
    setPlan(fresh);
    setUsed(false);
    latest.current.used = false;
    return fresh;
  };

  const openDialog = async () => {
    const current = latest.current.props;
    if (controller.current || (current.previewDisabled ?? current.disabled)) return;
    setDialogOpen(true);
    if (latest.current.applied) return;
    const signal = begin("preparing");
    if (!signal) return;
    setPlan(null);
    setStatus("Kovra กำลังตรวจแผน…");
    try {
      await prepare(signal);
      setStatus("");
    } catch (failure) {
      setStatus("");
      setError(errorMessage(failure));
    } finally {
      end();
    }
  };

  // `press`: the press this apply is part of; the service's own question that asked for it (its
  // answer counts as the press's first) when the apply is automatic, else a press of its own.
  const runApply = useCallback(async (fromDialog: boolean, press: PressCommands = pressCommands()) => {
    const { props: current, applied: isApplied, used: isUsed, dirty: isDirty } = latest.current;
    if (current.disabled || current.healthFailed || isApplied || isUsed || isDirty) return;
    const signal = begin("applying");
    if (!signal) return;
    setStatus("Kovra กำลังตรวจแผนก่อนบันทึกไฟล์…");
    // Once the service answered this press's own prepare (or the question that asked for an automatic
    // apply), the apply that follows is no longer the press's first request, so none of its failures
    // says that nothing was sent. A plan the dialog prepared in an earlier press makes the apply this
    // press's first.
    try {
      const reused = fromDialog && latest.current.plan;
      const target = reused ? reused : await press.command(prepare(signal));
      if (!target.writable) throw new Error(kPlanNotWritable);
      // Checked again here, just before the write: a draft may have been typed while the plan was made.
      if (touchesDirty(target.files, latest.current.props.dirtyPaths)) throw new Error(kDirtyPlanFiles);
      setUsed(true);
      latest.current.used = true;
      const result = await press.command(applyPlan(target.planId ?? "", signal, setStatus));
      if (result?.projectId !== latest.current.props.projectId || result?.issueId !== target.issueId) {
        throw new Error(kResultMismatch);
      }
      if (result.status !== "APPLIED") {
        setStatus("ยกเลิก Apply แล้ว ยังไม่มีไฟล์ถูกเขียน · เปิด Diff ใหม่เพื่อดำเนินการ");
        return;
      }
      setApplied(true);
      latest.current.applied = true;
      setStatus(appliedStatus(result));
      latest.current.props.onApplied(result);
      if (result.memoryStatus === "FAILED") {
        setError(
          `ไฟล์ถูกเขียนแล้ว แต่บันทึก Breadcrumb ไม่ครบ: ${result.memoryError || "กรุณาตรวจข้อมูลในเครื่องก่อนทำงานต่อ"}`,
        );
      }
    } catch (failure) {
      setError(errorMessage(failure));
      setStatus("Apply ไม่สำเร็จ · เปิด Diff เพื่อตรวจสอบก่อนดำเนินการอีกครั้ง");
    } finally {
      end();
    }
    // begin, end and prepare read everything through refs, so one function serves every render.
  }, []);

  const cancelApply = () => {
    controller.current?.abort();
    setStatus("กำลังยกเลิกและรอผลจาก Kovra…");
  };

  // Unmounting aborts the running work (the apply result that follows still ends it).
  useEffect(() => () => controller.current?.abort(), []);

  // The service decides whether the proposal is applied by itself; its answer counts only while the
  // inputs it was asked with are still current.
  useEffect(() => {
    if (working || applied || used || autoTriggered.current) return;
    let current = true;
    // The question and the automatic apply it may ask for are one press of the card's.
    const press = pressCommands();
    press
      .command(
        invoke<{ command?: unknown } | null>("proposal_action_decision", {
          proposalId,
          autoApply,
          disabled,
          runtimeBusy,
          dirty,
          healthFailed,
        }),
      )
      .then((decision) => {
        if (!current) return;
        // The card's question was answered: the failure of an earlier one no longer holds.
        setDecisionError("");
        if (autoTriggered.current) return;
        if (decision?.command === "REQUEST_FRESH_APPLY_PLAN") {
          autoTriggered.current = true;
          void runApply(false, press);
        }
      })
      .catch((failure) => {
        // The card's own question failed: its line says so (the failure of that question only, never
        // of the work elsewhere in the window that had it asked again) until a later question of the
        // card is answered. Apply stays as it was.
        if (current) setDecisionError(errorMessage(failure));
      });
    return () => {
      current = false;
    };
  }, [proposalId, autoApply, disabled, runtimeBusy, healthFailed, working, applied, used, dirty, runApply]);

  const shownError = error || decisionError;
  return (
    <div className="proposal-actions">
      <div className="proposal-buttons">
        {!applied && !used && (
          <RunningTooltip running={runtimeBusy}>
            <button
              type="button"
              className="proposal-apply"
              disabled={disabled || healthFailed || working || dirty}
              onClick={() => void runApply(false)}
            >
              Apply
            </button>
          </RunningTooltip>
        )}
        <RunningTooltip running={runtimeBusy}>
          <button
            type="button"
            className="proposal-preview"
            disabled={previewDisabled || working}
            onClick={() => void openDialog()}
          >
            ตรวจแผนและดู Diff
          </button>
        </RunningTooltip>
      </div>
      {!dialogOpen && status && (
        <p className="proposal-status" role="status">
          {status}
        </p>
      )}
      {!dialogOpen && shownError && (
        <p className="chat-error" role="alert">
          {shownError}
        </p>
      )}
      {dialogOpen && (
        <PlanDialog
          plan={plan}
          error={error}
          status={status}
          applying={work === "applying"}
          applied={applied}
          used={used}
          dirty={dirty}
          blocked={disabled || healthFailed}
          runtimeBusy={runtimeBusy}
          close={() => setDialogOpen(false)}
          onApply={() => void runApply(true)}
          onCancelApply={cancelApply}
        />
      )}
    </div>
  );
}
