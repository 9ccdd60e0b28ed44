// What the composer shows of the attachment set: one chip per item with its preview, size and remove
// button, the Save As choice (only without a project and with a plain-text item), and the hint
// while files are dragged over the composer.

import type { ChatEvidence } from "./useChatEvidence";
import { sizeText } from "./evidence";

export function AttachmentBar({ evidence, blocked }: { evidence: ChatEvidence; blocked: boolean }) {
  const items = evidence.set?.evidence.items ?? [];
  return (
    <>
      {evidence.dragging && <p className="attachment-drop-hint">วางไฟล์เพื่อแนบกับข้อความ</p>}
      {items.length > 0 && (
        <div className="attachment-chips" role="group" aria-label="ไฟล์แนบ">
          {items.map((item) => (
            <span key={item.path} className="attachment-chip">
              {item.previewUrl ? (
                <img className="attachment-preview" src={item.previewUrl} alt={item.path} />
              ) : (
                <span className="attachment-sign" aria-hidden="true">
                  📄
                </span>
              )}
              <span className="attachment-name" title={item.path}>
                {item.path}
              </span>
              <span className="attachment-size">{sizeText(item.bytes)}</span>
              <button
                type="button"
                className="attachment-remove"
                aria-label={`เอาไฟล์แนบ ${item.path} ออก`}
                disabled={blocked}
                onClick={() => void evidence.remove(item.path)}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      {evidence.saveAsOffered && (
        <label className="runtime-note">
          <input
            type="checkbox"
            checked={evidence.saveAsChosen}
            disabled={blocked}
            onChange={(event) => evidence.setSaveAsChosen(event.target.checked)}
          />
          {" แก้ไฟล์แนบเป็นไฟล์ใหม่ (Save As)"}
        </label>
      )}
    </>
  );
}
