// Review of one attached output: the diff of the attachment as sent against Kovra's edit, and Save As
// to a new file. The original file is never touched from here; a failure stays in the dialog.

import { lazy, Suspense, useEffect, useState } from "react";
import { errorMessage } from "../errors/errorMessage";
import { Modal } from "../frame/dialogs";
import { useModalEscape } from "../modalLayers";
import { inspectAttachedOutput, saveAttachedOutput, type AttachedOutputPatch } from "./evidence";

const PlanDiff = lazy(() => import("../editor/PlanDiff"));

export function AttachedOutputDialog(props: { id: string; onClose: () => void; onSaved: (path: string) => void }) {
  const { id } = props;
  const [patch, setPatch] = useState<AttachedOutputPatch | null>(null);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let open = true;
    inspectAttachedOutput(id)
      .then((reply) => open && setPatch(reply))
      .catch((failure) => open && setError(errorMessage(failure)));
    return () => {
      open = false;
    };
  }, [id]);

  useModalEscape(props.onClose, !saving);

  const save = async () => {
    if (!patch || saving) return;
    setSaving(true);
    setError("");
    try {
      const reply = await saveAttachedOutput(id);
      if (reply?.status === "SAVED" && typeof reply.path === "string") props.onSaved(reply.path);
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal label="ตรวจผลแก้ไขไฟล์แนบและ Save As" className="attached-output-dialog">
      <h2>ผลแก้ไขไฟล์แนบ · {patch?.name ?? ""}</h2>
      <p>ตรวจ Diff แล้วใช้ Save As สร้างไฟล์ใหม่ · ไฟล์ต้นฉบับยังอยู่</p>
      {error && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
      {patch && (
        <>
          <p className="output-hashes">
            {patch.originalHash} → {patch.contentHash}
          </p>
          <Suspense fallback={<p className="editor-loading">กำลังเปิด Diff…</p>}>
            <PlanDiff file={{ path: patch.name, original: patch.original, content: patch.content }} />
          </Suspense>
        </>
      )}
      <div className="dialog-actions">
        <button type="button" disabled={!patch || saving} onClick={() => void save()}>
          Save As
        </button>
        <button type="button" disabled={saving} onClick={props.onClose}>
          ปิด
        </button>
      </div>
    </Modal>
  );
}
