// Asked when the service answers that the request needs a project folder: choose one (the frame's
// open-project action) or cancel. The request is not sent again by itself.

import { Modal } from "../frame/dialogs";
import { useModalEscape } from "../modalLayers";

const kTitle = "เลือกโฟลเดอร์โปรเจกต์หรือโฟลเดอร์ว่าง";

export function ProjectFolderDialog({ onClose, onChooseProject }: { onClose: () => void; onChooseProject: () => void }) {
  useModalEscape(onClose);
  return (
    <Modal label={kTitle} className="project-folder-dialog">
      <h2>{kTitle}</h2>
      <p>Kovra ต้องใช้โฟลเดอร์สำหรับงานไฟล์นี้ เลือกโฟลเดอร์แล้วส่งคำขอใหม่</p>
      <div className="dialog-actions">
        <button type="button" onClick={onClose}>
          ยกเลิก
        </button>
        <button
          type="button"
          autoFocus
          onClick={() => {
            onClose();
            onChooseProject();
          }}
        >
          เลือกโฟลเดอร์
        </button>
      </div>
    </Modal>
  );
}
