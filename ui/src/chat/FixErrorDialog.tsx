// The choice of model and effort for repair turns: picked here, confirmed with OK (then locked until
// Edit), and whether the next repair may start without asking. The chat view decides when it opens
// and what a confirmation sends.

import type { GenerationProfile } from "../connection/profiles";
import { effortLabel } from "../connection/profiles";
import { Modal } from "../frame/dialogs";
import { useModalEscape } from "../modalLayers";
import type { FixErrorSelection } from "./fixErrorSelection";
import { effortFor } from "./generation";

export interface FixErrorDialogProps {
  selection: FixErrorSelection;
  models: readonly GenerationProfile[];
  locked: boolean;
  busy: boolean;
  error: string;
  hasRequest: boolean;
  change: (selection: FixErrorSelection) => void;
  confirm: () => void;
  edit: () => void;
  close: () => void;
}

export function FixErrorDialog(props: FixErrorDialogProps) {
  const { selection, models, locked, busy } = props;
  const profile = models.find((entry) => entry.id === selection.profile) ?? null;
  useModalEscape(props.close);

  const chooseProfile = (id: string) => {
    const next = models.find((entry) => entry.id === id);
    if (!next) return;
    props.change({ ...selection, profile: next.id, effort: effortFor(next, selection.effort), confirmed: false });
  };

  return (
    <Modal label="กำหนดโมเดลและ Effort เพื่อแก้ไข Error" className="fix-error-dialog">
      <h2>กำหนดโมเดล หรือ Effort เพื่อแก้ไข Error</h2>
      <p>เลือก Model/Effort สำหรับส่งซ่อม · ผลที่บันทึกแล้วต้องผ่าน Build/Test ก่อนยืนยันว่าซ่อมสำเร็จ</p>
      <div className="fix-error-controls">
        <label>
          {"Model "}
          <select
            aria-label="โมเดลสำหรับ Fix Error"
            value={profile?.id ?? ""}
            disabled={locked || busy}
            onChange={(event) => chooseProfile(event.target.value)}
          >
            <option value="" disabled>
              เลือกโมเดล
            </option>
            {models.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.modelLabel}
              </option>
            ))}
          </select>
        </label>
        <label>
          {"Effort "}
          <select
            aria-label="Effort สำหรับ Fix Error"
            value={selection.effort}
            disabled={locked || busy || !profile}
            onChange={(event) => props.change({ ...selection, effort: event.target.value, confirmed: false })}
          >
            {(profile?.efforts ?? []).map((effort) => (
              <option key={effort} value={effort}>
                {effortLabel(profile!.provider, effort)}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          disabled={locked || busy || !profile || !profile.efforts.includes(selection.effort)}
          onClick={props.confirm}
        >
          OK
        </button>
        <button type="button" disabled={!locked || busy} onClick={props.edit}>
          Edit
        </button>
      </div>
      <label className="fix-error-automatic">
        <input
          type="checkbox"
          checked={selection.automatic}
          disabled={locked || busy}
          onChange={(event) => props.change({ ...selection, automatic: event.target.checked })}
        />
        {" อัตโนมัติในครั้งถัดไป"}
      </label>
      {locked && <p>ใช้ค่าที่เลือกแล้ว · กด Edit เพื่อเปลี่ยน Model/Effort</p>}
      {!props.hasRequest && <p>การตั้งค่านี้จะใช้เมื่อกด Fix Error ครั้งถัดไป</p>}
      {props.error && (
        <p className="dialog-error" role="alert">
          {props.error}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" className="fix-error-close" onClick={props.close}>
          ปิด
        </button>
      </div>
    </Modal>
  );
}
