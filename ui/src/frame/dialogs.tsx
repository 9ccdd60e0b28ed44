// The frame's own modal dialogs: About, the unsaved-draft confirmation and the exit question.

import { useEffect, useRef, type ReactNode } from "react";

function useKeys(handler: (event: KeyboardEvent) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const listener = (event: KeyboardEvent) => latest.current(event);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);
}

function Modal(props: { label: string; className: string; onOutside?: () => void; children: ReactNode }) {
  return (
    <div
      className="modal-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) props.onOutside?.();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={props.label} className={`modal-box ${props.className}`}>
        {props.children}
      </div>
    </div>
  );
}

export function AboutDialog({ version, onClose }: { version: string; onClose: () => void }) {
  return (
    <Modal label="About Kovra" className="about-dialog" onOutside={onClose}>
      <h2>KOVRA Desktop</h2>
      <p>PREVIEW {version}</p>
      <div className="dialog-actions">
        <button type="button" autoFocus onClick={onClose}>
          ปิด
        </button>
      </div>
    </Modal>
  );
}

export interface DraftConfirm {
  message: string;
  action: () => void;
  saveKeys: string[];
}

export function DraftConfirmDialog(props: {
  confirm: DraftConfirm;
  saving: boolean;
  onCancel: () => void;
  onSaveAndContinue: () => void;
  onDiscardAndContinue: () => void;
}) {
  const { confirm, saving } = props;
  useKeys((event) => {
    if (event.key === "Escape" && !saving) {
      event.preventDefault();
      props.onCancel();
    }
  });
  return (
    <Modal label="มีร่างที่ยังไม่บันทึก" className="draft-confirm-dialog">
      <h2>มีร่างที่ยังไม่บันทึก</h2>
      <p>{confirm.message}</p>
      <div className="dialog-actions">
        <button type="button" autoFocus disabled={saving} onClick={props.onCancel}>
          ยกเลิก
        </button>
        {confirm.saveKeys.length > 0 && (
          <button type="button" disabled={saving} onClick={props.onSaveAndContinue}>
            Save และดำเนินการ
          </button>
        )}
        <button type="button" className="danger" disabled={saving} onClick={props.onDiscardAndContinue}>
          ทิ้งร่างและดำเนินการ
        </button>
      </div>
    </Modal>
  );
}

export function ExitDialog(props: { busy: boolean; error: string; onStay: () => void; onExit: () => void }) {
  const { busy } = props;
  useKeys((event) => {
    if (busy) return;
    const key = event.key.toLowerCase();
    if (key === "y") {
      event.preventDefault();
      props.onExit();
    } else if (key === "n" || event.key === "Escape") {
      event.preventDefault();
      props.onStay();
    }
  });
  return (
    <Modal label="ออกจากระบบไหม?" className="exit-dialog">
      <h2>ออกจากระบบไหม?</h2>
      <p>แอปจะหยุด Run ที่ยังทำงานอยู่และรอให้จบก่อนปิด</p>
      {busy && <p className="dialog-status">กำลังหยุดงานและเตรียมปิดแอป…</p>}
      {props.error && (
        <p className="dialog-error" role="alert">
          {props.error}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" autoFocus disabled={busy} onClick={props.onStay}>
          N · อยู่ต่อ
        </button>
        <button type="button" className="danger" disabled={busy} onClick={props.onExit}>
          Y · ออกจากแอป
        </button>
      </div>
    </Modal>
  );
}
