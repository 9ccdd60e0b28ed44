// The history of the current chat, one article per entry, or the welcome panel before the first one.
// An entry that announces an applied proposal shows the apply notice in place of its text; a complete
// answer with a proposal gets the proposal's actions and a caption while a project is open.

import { useEffect, useRef, type ReactNode } from "react";
import { EntryExtras } from "../attachments/EntryExtras";
import type { WebSource } from "../attachments/evidence";
import type { ChatEntry } from "./chatTypes";
import { entryNote, entryText, proposalCaption } from "./chatView";
import { CopyButton } from "./CopyButton";
import { StreamedText } from "./StreamedText";

export interface ChatHistoryProps {
  entries: readonly ChatEntry[];
  projectOpen: boolean;
  /** The apply notice of an applied proposal, by proposal id; absent while not applied. */
  appliedNotice: (proposalId: string) => string | null;
  isApplied: (proposalId: string) => boolean;
  /** The proposal whose last apply left the syntax check incomplete, if any. */
  recheckProposal: string | null;
  recheckDisabled: boolean;
  onRecheck: (proposalId: string) => void;
  /** The actions under a complete answer with a proposal. */
  renderProposalActions: (entry: ChatEntry & { proposalId: string }) => ReactNode;
  outputDisabled: boolean;
  onOpenOutput: (id: string) => void;
  onError: (failure: unknown) => void;
  /** The project's program runs: Apply waits for it, and the captions say so. */
  running?: boolean;
}

function Welcome() {
  const steps: [string, string, string][] = [
    ["01", "เปิด Project Space", "ดูไฟล์และร่างใน Editor"],
    ["02", "เชื่อมต่อ API", "ตั้ง provider key ในหน้าต่าง Setting"],
    ["03", "เริ่มบทสนทนา", "Kovra ควบคุมสิทธิ์ของงาน"],
  ];
  return (
    <div className="chat-welcome">
      <span className="product-mark">KOVRA</span>
      <p className="welcome-tagline">YOUR PROJECT. YOUR CONTROL.</p>
      <h2>ทำงานร่วมกับ Kovra</h2>
      <p>ตั้งค่าการเชื่อมต่อเพื่อถามคำถามและดูข้อเสนอจาก AI</p>
      <ol className="welcome-steps">
        {steps.map(([number, title, detail]) => (
          <li key={number}>
            <span className="step-number">{number}</span>
            <strong>{title}</strong>
            <span>{detail}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

export function ChatHistory(props: ChatHistoryProps) {
  const end = useRef<HTMLDivElement>(null);
  // Every render scrolls the history to its end, so streamed text stays in view.
  useEffect(() => {
    const list = end.current;
    if (list) list.scrollTop = list.scrollHeight;
  });

  if (props.entries.length === 0) return <Welcome />;
  return (
    <div className="chat-history" ref={end}>
      {props.entries.map((entry) => {
        const label = entry.role === "user" ? "You" : "Kovra";
        const announced = entry.proposalNoticeFor ? props.appliedNotice(entry.proposalNoticeFor) : null;
        const shown = announced ?? entryText(entry);
        // The log spells the entry's own text only, not a notice or a placeholder shown in its place.
        const streamed = announced === null && entry.text !== "" ? entry.streamed : undefined;
        const note = entryNote(entry);
        const proposalId = entry.state === "complete" && props.projectOpen ? entry.proposalId : undefined;
        return (
          <article key={entry.id} className={`chat-entry ${entry.role} ${entry.state}`} data-state={entry.state}>
            <header className="entry-head">
              <span className="entry-label">{label}</span>
              {note && <span className="entry-note">{note}</span>}
            </header>
            <StreamedText text={shown} streamed={streamed} />
            <EntryExtras
              attachments={entry.attachments}
              webSources={entry.webSources as WebSource[] | undefined}
              fileOutputId={entry.fileOutputId}
              outputDisabled={props.outputDisabled}
              onOpenOutput={props.onOpenOutput}
              onError={props.onError}
            />
            {proposalId && props.renderProposalActions({ ...entry, proposalId })}
            <CopyButton text={shown} label={label} />
            {entry.proposalNoticeFor && entry.proposalNoticeFor === props.recheckProposal && (
              <button
                type="button"
                className="recheck-syntax"
                disabled={props.recheckDisabled}
                onClick={() => props.onRecheck(entry.proposalNoticeFor as string)}
              >
                ตรวจ syntax อีกครั้ง
              </button>
            )}
            {proposalId && <p className="proposal-caption">{proposalCaption(entry, props.isApplied(proposalId), props.running === true)}</p>}
          </article>
        );
      })}
    </div>
  );
}
