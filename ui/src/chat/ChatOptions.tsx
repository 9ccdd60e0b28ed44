// How the next turn runs: the options panel behind the gear (web consent, layout JavaScript, Auto
// Apply, Auto Fix Error) and the generation controls (Mode, Model, Effort, the automatic-effort line,
// the provider notice and the case guidance of the last classification).

import { useEffect, useRef } from "react";
import { isDesktop } from "../bridge";
import { providerKeyReady, type ApiStatus } from "../connection/api";
import { effortLabel, kZaiBrand, pickerProfiles, providerNotice } from "../connection/profiles";
import type { ChatSnapshot, EffortMode } from "./chatTypes";
import { autoEffortLine, currentModel, effortValue } from "./generation";

export interface ChatOptionFlags {
  webEnabled: boolean;
  webRenderEnabled: boolean;
  autoApply: boolean;
  mode: EffortMode;
}

export const kWebConsentTitle = `ค้น/อ่านเว็บสำหรับคำขอทั่วไป; งานเขียนโค้ดที่ Kovra ยืนยัน AI อาจขอค้น API/เวอร์ชันที่ไม่แน่ใจ แม้ปิดช่องนี้ แต่ทุกคำขอค้นต้องผ่าน popup Y/N: Y อนุญาตเฉพาะครั้งนั้น, N เขียนโค้ดต่อโดยไม่ค้นและไม่ใช้โควตา Search; Kovra_web_search ใช้คีย์ ${kZaiBrand} และอาจมีค่าบริการ Search API แยก`;

export function ChatOptionsPanel(props: {
  open: boolean;
  setOpen: (open: boolean) => void;
  flags: ChatOptionFlags;
  setFlags: (change: Partial<ChatOptionFlags>) => void;
  busy: boolean;
  writeBlocked: boolean;
  autoFixChecked: boolean;
  autoFixDisabled: boolean;
  onAutoFixChange: (on: boolean) => void;
}) {
  const { open, setOpen, flags, busy } = props;
  const area = useRef<HTMLDivElement>(null);
  const gear = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent | MouseEvent) => {
      if (!area.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setOpen(false);
      gear.current?.focus();
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("mousedown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("mousedown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, setOpen]);

  return (
    <div className="chat-options" ref={area}>
      <button
        type="button"
        ref={gear}
        className="icon-button chat-options-toggle"
        aria-label="ตัวเลือกแชท"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        ⚙
      </button>
      {open && (
        <div className="chat-options-panel" role="group">
          <label title={kWebConsentTitle}>
            <input
              type="checkbox"
              checked={flags.webEnabled}
              disabled={busy}
              onChange={(event) => props.setFlags({ webEnabled: event.target.checked })}
            />
            ค้น/อ่านเว็บ
          </label>
          <label className="auto-apply-toggle">
            <input
              type="checkbox"
              checked={flags.autoApply}
              disabled={busy || props.writeBlocked}
              onChange={(event) => props.setFlags({ autoApply: event.target.checked })}
            />
            Auto Apply
          </label>
          <label title="อนุญาต JavaScript ของเว็บอ้างอิงเพื่อดู layout หลัง render">
            <input
              type="checkbox"
              checked={flags.webEnabled && flags.webRenderEnabled}
              disabled={busy || !flags.webEnabled}
              onChange={(event) => props.setFlags({ webRenderEnabled: event.target.checked })}
            />
            ดู layout (JavaScript)
          </label>
          <label>
            <input
              type="checkbox"
              checked={props.autoFixChecked}
              disabled={props.autoFixDisabled}
              onChange={(event) => props.onAutoFixChange(event.target.checked)}
            />
            Auto Fix Error
          </label>
        </div>
      )}
    </div>
  );
}

export function GenerationControls(props: {
  status: ApiStatus | null;
  session: ChatSnapshot;
  mode: EffortMode;
  setMode: (mode: EffortMode) => void;
  busy: boolean;
  generationBusy: boolean;
  repairRound: boolean;
  onChooseModel: (profileId: string) => void;
  onChooseEffort: (effort: string) => void;
}) {
  const { status, session, mode, busy, generationBusy } = props;
  const current = currentModel(status);
  const auto = mode === "auto";
  const notice = current ? providerNotice(current.model) : "";
  return (
    <div className="generation-controls" role="group" aria-label="โหมดและโมเดล">
      <span className="control-label">Mode</span>
      {(["manual", "auto"] as const).map((choice) => (
        <button
          key={choice}
          type="button"
          aria-pressed={mode === choice}
          disabled={generationBusy || busy}
          onClick={() => props.setMode(choice)}
        >
          {choice === "manual" ? "Manual" : "Auto"}
        </button>
      ))}
      <span className="control-label">Model</span>
      <select
        aria-label="เลือกโมเดล"
        value={current?.id ?? ""}
        disabled={!isDesktop || generationBusy || busy || !status}
        onChange={(event) => props.onChooseModel(event.target.value)}
      >
        <option value="" disabled>
          เลือกโมเดล
        </option>
        {pickerProfiles.map((profile) => (
          <option key={profile.id} value={profile.id}>
            {profile.modelLabel}
            {providerKeyReady(status, profile.provider) ? "" : " · ตั้ง API Key"}
          </option>
        ))}
      </select>
      <span className="control-label">Effort</span>
      <select
        aria-label="เลือก Effort"
        value={current ? effortValue(auto, session, status) : ""}
        disabled={auto || !current || generationBusy || busy}
        onChange={(event) => props.onChooseEffort(event.target.value)}
      >
        {current ? (
          current.efforts.map((effort) => (
            <option key={effort} value={effort}>
              {effortLabel(current.provider, effort)}
            </option>
          ))
        ) : (
          <option value="">—</option>
        )}
      </select>
      <span id="composer-auto-runtime" />
      {auto && <p className="auto-effort">{autoEffortLine(session, status, props.repairRound)}</p>}
      {notice && <p className="provider-notice">{notice}</p>}
      {session.caseGuidance.map((guidance, index) => (
        <details key={index} className="case-guidance">
          <summary>คำแนะนำจากเคสที่ยืนยันแล้ว</summary>
          <p>{guidance.message}</p>
          <p>{guidance.limitations}</p>
        </details>
      ))}
    </div>
  );
}
