// The plan dialog of a proposal: the checked plan file by file as a read-only side-by-side diff, and
// the one button that writes it. It shows what `ProposalActions` holds and decides nothing itself.

import { lazy, Suspense, useEffect, useState } from "react";
import { lineBreakNotes } from "../editor/diffNotes";
import { Modal } from "../frame/dialogs";
import { useModalEscape } from "../modalLayers";
import { kApplyAfterRun, type Plan } from "./plan";
import { RunningTooltip } from "./RunningTooltip";

const PlanDiff = lazy(() => import("../editor/PlanDiff"));

export const kDirtyPlanFiles = "มีร่างยังไม่บันทึกในไฟล์ที่แผนจะแก้ กรุณาจัดการร่างก่อน Apply";

export interface PlanDialogProps {
  plan: Plan | null;
  error: string;
  status: string;
  applying: boolean;
  applied: boolean;
  used: boolean;
  dirty: boolean;
  /** Disabled or health-failed: the plan may be looked at, not applied. */
  blocked: boolean;
  runtimeBusy: boolean;
  close: () => void;
  onApply: () => void;
  onCancelApply: () => void;
}

export const kPlanNotWritable = "ข้อเสนอนี้ไม่มีสิทธิ์เขียนไฟล์";

/** Whether the dialog shows its write button: a writable plan not yet applied or handed to the write. */
function offersApply(props: PlanDialogProps): boolean {
  return props.plan?.writable === true && !props.applied && !props.used;
}

// The footer never asks for a press of a button the dialog does not show: a plan that may only be
// looked at (the health check's preview of a proposal whose Apply was not approved) says so instead.
function footerText(props: PlanDialogProps): string {
  if (props.status) return props.status;
  if (props.applied) return "บันทึกไฟล์แล้ว · ดูการเปลี่ยนแปลงย้อนหลังได้";
  if (props.dirty) return kDirtyPlanFiles;
  if (props.plan && !props.plan.writable) return kPlanNotWritable;
  if (!offersApply(props)) return "";
  if (props.runtimeBusy) return `ยังไม่มีไฟล์ถูกเขียน · ${kApplyAfterRun}`;
  return "ยังไม่มีไฟล์ถูกเขียน · กด Apply เพื่อยืนยันบันทึกตามแผน";
}

export function PlanDialog(props: PlanDialogProps) {
  const { plan, error, applying, applied, dirty, blocked, runtimeBusy } = props;
  const [selected, setSelected] = useState(0);
  useEffect(() => setSelected(0), [plan]);
  useModalEscape(props.close, !applying);
  const file = plan?.files[Math.min(selected, plan.files.length - 1)];

  return (
    <Modal label="ข้อเสนอและ Diff จาก Kovra" className="plan-dialog">
      <div className="dialog-head">
        <h2>ตรวจแผนและดู Diff</h2>
        <button type="button" aria-label="ปิดข้อเสนอ" disabled={applying} onClick={props.close}>
          ×
        </button>
      </div>
      {error && (
        <p className="chat-error" role="alert">
          {error}
        </p>
      )}
      {plan && file ? (
        <>
          <p className="plan-summary" role="status">
            {applied ? "บันทึกแล้ว · Diff ก่อนบันทึก" : "Kovra ตรวจแผนแล้ว"}
            {" · "}
            {plan.operation === "create" ? "สร้างไฟล์ใหม่" : "แก้ไฟล์เดิม"}
            {" · "}
            {plan.files.length} ไฟล์
          </p>
          <div className="plan-files" role="group" aria-label="ไฟล์ในข้อเสนอ">
            {plan.files.map((item, index) => (
              <button
                key={item.path}
                type="button"
                className={item === file ? "selected" : undefined}
                aria-pressed={item === file}
                onClick={() => setSelected(index)}
              >
                {item.path}
              </button>
            ))}
          </div>
          <p className="plan-diff-label">{file.path} · ต้นฉบับ / ข้อเสนอ</p>
          {lineBreakNotes(file.original, file.content).map((note) => (
            <p key={note} className="plan-diff-note" role="note">
              {note}
            </p>
          ))}
          <Suspense fallback={<p className="plan-diff-loading">กำลังเปิด Diff…</p>}>
            <PlanDiff file={file} />
          </Suspense>
        </>
      ) : (
        !error && <p className="plan-waiting">กำลังให้ Kovra ตรวจแผนจากข้อเสนอที่สำเร็จแล้ว…</p>
      )}
      <div className="dialog-actions">
        <span className="plan-footer-status">{footerText(props)}</span>
        {applying && (
          <button type="button" onClick={props.onCancelApply}>
            ยกเลิก Apply
          </button>
        )}
        {offersApply(props) && (
          <RunningTooltip running={runtimeBusy}>
            <button
              type="button"
              className="connection-save"
              disabled={blocked || applying || dirty || error !== ""}
              onClick={props.onApply}
            >
              Apply · เขียนไฟล์
            </button>
          </RunningTooltip>
        )}
        <button type="button" disabled={applying} onClick={props.close}>
          กลับไปแชท
        </button>
      </div>
    </Modal>
  );
}
