// The frame's own modal dialogs: About, the unsaved-draft confirmation and the exit question.

import type { ReactNode } from "react";
import { createPortal } from "react-dom";
import { useModalEscape, useModalKeys } from "../modalLayers";

/** The answer a key gives to the exit question: the letters, and on a layout without Latin letters
 * (the Thai one gives "ั" and "ื" there) the places of the Y and N keys. */
function exitAnswer(event: KeyboardEvent): "exit" | "stay" | null {
  if (event.key === "Escape") return "stay";
  const letter = event.key.toLowerCase();
  if (letter === "y") return "exit";
  if (letter === "n") return "stay";
  if (event.code === "KeyY") return "exit";
  if (event.code === "KeyN") return "stay";
  return null;
}

// Drawn at the end of the page, so the dialog opened last lies over the others, as it receives the keys.
export function Modal(props: { label: string; className: string; onOutside?: () => void; children: ReactNode }) {
  return createPortal(
    <div
      className="modal-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) props.onOutside?.();
      }}
    >
      <div role="dialog" aria-modal="true" aria-label={props.label} className={`modal-box ${props.className}`}>
        {props.children}
      </div>
    </div>,
    document.body,
  );
}

export function AboutDialog({ version, onClose }: { version: string; onClose: () => void }) {
  useModalEscape(onClose);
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
  /** Given while this dialog's save runs and can still be cancelled: its Cancel then ends the save. */
  onCancelSave?: () => void;
  onCancel: () => void;
  onSaveAndContinue: () => void;
  onDiscardAndContinue: () => void;
}) {
  const { confirm, saving, onCancelSave } = props;
  useModalEscape(props.onCancel, !saving);
  return (
    <Modal label="มีร่างที่ยังไม่บันทึก" className="draft-confirm-dialog">
      <h2>มีร่างที่ยังไม่บันทึก</h2>
      <p>{confirm.message}</p>
      <div className="dialog-actions">
        <button
          type="button"
          autoFocus
          disabled={saving && !onCancelSave}
          onClick={saving && onCancelSave ? onCancelSave : props.onCancel}
        >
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

// The question closes the application; it says that a Run will be stopped only while one is going.
export const kExitTitle = "ปิด Kovra Desktop ไหม?";
export const kExitRunGoing = "แอปจะหยุด Run ที่ยังทำงานอยู่และรอให้จบก่อนปิด";
export const kExitNoRun = "ไม่มี Run ที่ทำงานอยู่ · แอปจะปิดเมื่อคำขอหรือการบันทึกไฟล์ที่ยังค้างจบแล้ว";

// A message typed in the chat composer lives only in this page, so leaving loses it. The question
// shows its beginning on one line, enough for the user to know which message it is.
const kUnsentShownClusters = 60;
const kUnsentBefore = "ข้อความที่พิมพ์ไว้ในช่องแชทยังไม่ได้ส่ง และจะหายเมื่อปิดแอป: ";
const kUnsentAfter = " · กด N เพื่ออยู่ต่อ แล้วส่งหรือคัดลอกเก็บไว้";
const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/** The exit question's line naming the unsent message, or null when the composer holds none. */
export function unsentMessageLine(text: string): string | null {
  const line = text.replace(/\s+/g, " ").trim();
  if (line === "") return null;
  // Only the beginning is segmented: the composer may hold 16 KiB.
  const head = line.slice(0, kUnsentShownClusters * 16);
  const clusters = [...segmenter.segment(head)].map((cluster) => cluster.segment);
  const cut = clusters.length > kUnsentShownClusters || head.length < line.length;
  const shown = cut ? `${clusters.slice(0, kUnsentShownClusters).join("").trimEnd()}…` : line;
  return `${kUnsentBefore}"${shown}"${kUnsentAfter}`;
}

export function ExitDialog(props: {
  busy: boolean;
  error: string;
  runActive: boolean;
  /** The chat composer's text that no send holds; the question names it, as leaving loses it. */
  unsentMessage: string;
  onStay: () => void;
  onExit: () => void;
}) {
  const { busy } = props;
  const unsentLine = unsentMessageLine(props.unsentMessage);
  useModalKeys((event) => {
    if (busy) return;
    const answer = exitAnswer(event);
    if (answer === null) return;
    event.preventDefault();
    if (answer === "exit") props.onExit();
    else props.onStay();
  });
  return (
    <Modal label={kExitTitle} className="exit-dialog">
      <h2>{kExitTitle}</h2>
      <p>{props.runActive ? kExitRunGoing : kExitNoRun}</p>
      {unsentLine && <p className="exit-unsent">{unsentLine}</p>}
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
