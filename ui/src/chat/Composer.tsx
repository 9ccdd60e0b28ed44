// The text area in which the user writes to Kovra, with the send (or cancel) button, the attach
// button and the developer toggle. Enter sends, Shift+Enter breaks the line, an input-method
// composition is never cut short; Ctrl+V also asks the native side for files on the clipboard, and
// files pasted or dropped into the page are attached. A pasted text that would take the message past
// its limit is refused before it enters the box.

import type { ChatEvidence } from "../attachments/useChatEvidence";
import { kMessageLimitBytes, utf8Length } from "./chatView";

export interface ComposerProps {
  value: string;
  onChange: (text: string) => void;
  placeholder: string;
  disabled: boolean;
  showCancel: boolean;
  sendDisabled: boolean;
  onSend: () => void;
  onCancel: () => void;
  evidence: ChatEvidence;
  /** Nothing may change the attachment set (a turn busy, a question or a blocked request shown). */
  evidenceBlocked: boolean;
  attachDisabled: boolean;
  developerToolsOpen: boolean;
  onToggleDeveloperTools: () => void;
  /** A text paste was refused: the box would have held `bytes` UTF-8 bytes, past the message limit. */
  onPasteRefused: (bytes: number) => void;
  /** A text paste fits and goes into the box. */
  onPasteLanded?: () => void;
}

/** The UTF-8 length of the box once `pasted` replaces its selection. */
function lengthAfterPaste(area: HTMLTextAreaElement, pasted: string): number {
  const start = area.selectionStart ?? area.value.length;
  const end = area.selectionEnd ?? start;
  return utf8Length(area.value.slice(0, start)) + utf8Length(pasted) + utf8Length(area.value.slice(end));
}

function droppedFiles(list: FileList | null | undefined): File[] {
  return list ? Array.from(list) : [];
}

export function Composer(props: ComposerProps) {
  const { evidence, evidenceBlocked } = props;
  return (
    <div
      className={`composer${evidence.dragging ? " attachment-dragging" : ""}`}
      onDragOver={(event) => {
        event.preventDefault();
        if (!evidenceBlocked) evidence.setDragging(true);
      }}
      onDragLeave={() => evidence.setDragging(false)}
      onDrop={(event) => {
        event.preventDefault();
        evidence.setDragging(false);
        const files = droppedFiles(event.dataTransfer?.files);
        if (!evidenceBlocked && files.length > 0) void evidence.attachFiles(files);
      }}
    >
      <textarea
        aria-label="ข้อความถึง Kovra"
        rows={2}
        value={props.value}
        placeholder={props.placeholder}
        disabled={props.disabled}
        onChange={(event) => props.onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            props.onSend();
            return;
          }
          if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "v" && !evidence.nativePasting) {
            void evidence.nativePaste();
          }
        }}
        onPaste={(event) => {
          const files = droppedFiles(event.clipboardData?.files);
          if (files.length > 0) {
            event.preventDefault();
            if (!evidenceBlocked) void evidence.attachFiles(files);
            return;
          }
          // A text the message could not carry never enters the box: a few megabytes there would hold
          // the window for a minute while the keys typed meanwhile land inside them. It is refused at
          // once and the box stays as it was.
          const pasted = event.clipboardData?.getData("text/plain") ?? "";
          if (pasted === "") return;
          const bytes = lengthAfterPaste(event.currentTarget, pasted);
          if (bytes <= kMessageLimitBytes) {
            props.onPasteLanded?.();
            return;
          }
          event.preventDefault();
          props.onPasteRefused(bytes);
        }}
      />
      <div className="composer-actions">
        <button
          type="button"
          className="attach-chat"
          aria-label="แนบไฟล์"
          title="เลือกไฟล์ หรือวางด้วย Ctrl+V / ลากไฟล์มาที่ช่องแชท"
          disabled={props.attachDisabled}
          onClick={() => void evidence.pick()}
        >
          [+]
        </button>
        <button
          type="button"
          className="developer-toggle"
          aria-label={props.developerToolsOpen ? "ซ่อน Terminal / Output" : "เปิด Terminal / Output"}
          title="เครื่องมือนักพัฒนา · Terminal / Output"
          aria-controls="developer-panel"
          aria-expanded={props.developerToolsOpen}
          onClick={props.onToggleDeveloperTools}
        >
          {props.developerToolsOpen ? "[−]" : "≡"}
        </button>
        {props.showCancel ? (
          <button type="button" className="cancel-chat" onClick={props.onCancel}>
            ยกเลิก
          </button>
        ) : (
          <button
            type="button"
            className="send-chat"
            aria-label="ส่งข้อความ"
            disabled={props.sendDisabled}
            onClick={props.onSend}
          >
            ส่ง
          </button>
        )}
      </div>
    </div>
  );
}
