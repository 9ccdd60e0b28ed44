// The Setting dialog: the Kovra server origin, the Kovra key (entered only in the native prompt) and
// the provider slots with their keys. Provider key text lives only in the password fields' own DOM
// value: it is never copied into React state, cleared after a save, on origin change, whenever a
// row's provider changes (chosen by the user or reloaded from the native side) and on close, and sent
// nowhere but `save_provider_credential`.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { isDesktop } from "../bridge";
import { errorMessage } from "../errors/errorMessage";
import { useModalEscape } from "../modalLayers";
import {
  configureConnection,
  getApiStatus,
  kDefaultOrigin,
  openProviderKeyPage,
  promptCredential,
  providerKeyReady,
  removeCredential,
  removeProviderCredential,
  saveProviderCredential,
  type ApiStatus,
  type ConnectionSettings,
} from "./api";
import { defaultProviderSlots, kZaiBrand, providerChoices } from "./profiles";

const kKeyRule = /^[\x21-\x7e]{1,5120}$/;
// Keys are stored per server. The built-in origin names no server that exists, so a key set against
// it would be lost on the first real one: the dialog asks for the server first.
export const kServerFirst =
  "ยังไม่ได้ตั้ง Kovra server · key ทุกตัวเก็บแยกตาม server จึงต้องใส่ Kovra server แล้วกด บันทึกการเชื่อมต่อ ก่อนตั้ง key";
export function keysStayWith(origin: string): string {
  return `key ที่ตั้งไว้เป็นของ ${origin} · เมื่อบันทึก server ใหม่ ต้องตั้ง Kovra key และ key ของ Provider ใหม่สำหรับ server นั้น`;
}
export function keysLeftWith(previous: string, next: string): string {
  return `เปลี่ยน Kovra server เป็น ${next} แล้ว · key ที่ตั้งไว้กับ ${previous} ยังเก็บไว้กับ server นั้นและใช้กับ server นี้ไม่ได้ · ตั้ง Kovra key และ key ของ Provider ใหม่`;
}

function anyKeyStored(status: ApiStatus | null): boolean {
  return status !== null && (status.kovraKey === true || (status.providers ?? []).some((entry) => entry.configured));
}
const kStoredKeyMask = "*".repeat(32);

interface ServerChange {
  previous: string;
  next: string;
}

/** The note that the keys stayed with the previous server, or null. It is said only while the server
 * of that change is still the stored one and, as its status reports, holds no key of its own: a
 * server saved again that has keys (set earlier, or just now through the prompt or a provider row)
 * needs no new ones, and a status whose keys could not be read tells nothing either way. */
function keysLeftNote(change: ServerChange | null, status: ApiStatus | null): string | null {
  if (change === null || status === null || status.settings.origin !== change.next) return null;
  if (status.keyringIssue || anyKeyStored(status)) return null;
  return keysLeftWith(change.previous, change.next);
}

export interface ConnectionDialogProps {
  status: ApiStatus | null;
  changed: (status: ApiStatus) => void;
  close: () => void;
  /** A failure met before the dialog opened (loading the status), shown in its error line. */
  initialError?: string;
}

interface RowNote {
  text: string;
}

/** Where the error line is drawn: beside the control whose action failed, so it is seen without
 * scrolling past the provider rows. A failure to read the status belongs to the whole dialog and
 * is drawn at the top, beside the origin. */
type ErrorPlace = "origin" | "kovra-key" | "providers";

interface DialogError {
  text: string;
  place: ErrorPlace;
  /** The origin that a failed connection save did not store; the field keeps it for mending. */
  refusedOrigin?: string;
}

const kOriginErrorId = "connection-origin-error";

/** The draft of a status. An origin the user typed and has not stored stays in the field over it:
 * a status reloaded after a refusal must not take away what the user is mending. */
function draftFrom(status: ApiStatus | null, typedOrigin: string | null = null): ConnectionSettings {
  if (status) return typedOrigin === null ? { ...status.settings } : { ...status.settings, origin: typedOrigin };
  // Browser preview shows the defaults. In the desktop a dialog without a status (it could not be
  // read) has nothing to edit: no made-up draft may ever be saved over the stored settings.
  return { origin: isDesktop ? "" : kDefaultOrigin, profile: "zai", effort: "high" };
}

function slotsFrom(status: ApiStatus | null): string[] {
  const slots = status?.settings.providerSlots;
  return Array.isArray(slots) ? [...slots] : [...defaultProviderSlots];
}

export function ConnectionDialog({ status, changed, close, initialError }: ConnectionDialogProps) {
  const [draft, setDraft] = useState<ConnectionSettings>(() => draftFrom(status));
  const [slots, setSlots] = useState<string[]>(() => slotsFrom(status));
  const [notes, setNotes] = useState<(RowNote | null)[]>([]);
  const [error, setError] = useState<DialogError | null>(
    initialError ? { text: initialError, place: "origin" } : null,
  );
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const keyFields = useRef<(HTMLInputElement | null)[]>([]);
  const [shown, setShown] = useState<ApiStatus | null>(status);
  // The last change of the stored server that left keys behind with the previous one. Whether it
  // is said depends on the keys of the server now stored (see `keysLeftBehind`).
  const [serverChange, setServerChange] = useState<ServerChange | null>(null);
  // The origin typed into the field since the last stored one; null when the field shows that.
  const typedOrigin = useRef<string | null>(null);

  // A status that arrives from outside (the first load) replaces the draft like an action's result.
  useEffect(() => {
    setShown(status);
    setDraft(draftFrom(status, typedOrigin.current));
    setSlots(slotsFrom(status));
  }, [status]);

  const storedOrigin = shown ? shown.settings.origin : draft.origin;
  const originUnchanged = draft.origin === storedOrigin;
  const editable = isDesktop && shown !== null;
  const keysUsable = editable && originUnchanged;
  const serverUnset = editable && storedOrigin === kDefaultOrigin;
  // Setting a key needs a real server; removing one stored earlier stays possible.
  const keysSettable = keysUsable && !serverUnset;

  const clearKeyField = (row: number) => {
    const field = keyFields.current[row];
    if (field) field.value = "";
  };
  const clearAllKeyFields = () => keyFields.current.forEach((_, row) => clearKeyField(row));

  // Rows are positions, so a key typed for one provider must not stay in its row once the row holds
  // another: after a reload it would be saved as the other provider's key.
  const shownSlots = useRef(slots);
  useLayoutEffect(() => {
    slots.forEach((provider, row) => {
      if (shownSlots.current[row] !== provider) clearKeyField(row);
    });
    shownSlots.current = slots;
  }, [slots]);
  const setNote = (row: number, text: string | null) =>
    setNotes((current) => {
      const next = [...current];
      next[row] = text === null ? null : { text };
      return next;
    });

  const applyStatus = (next: ApiStatus) => {
    if (shown && next.settings.origin !== shown.settings.origin) {
      setServerChange(anyKeyStored(shown) ? { previous: shown.settings.origin, next: next.settings.origin } : null);
    }
    setShown(next);
    changed(next);
    setDraft(draftFrom(next, typedOrigin.current));
    setSlots(slotsFrom(next));
  };

  /** Runs one dialog action at a time; a failure shows its text and reloads what is really stored. */
  const runAction = async (
    place: ErrorPlace,
    action: () => Promise<ApiStatus | null>,
    onFailure?: (text: string) => void,
  ) => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    const sentOrigin = draft.origin;
    try {
      const next = await action();
      if (next) {
        // What the native side stored is now what the field shows.
        typedOrigin.current = null;
        applyStatus(next);
      }
      return true;
    } catch (failure) {
      const text = errorMessage(failure, shown?.model ?? "");
      setError({ text, place, refusedOrigin: place === "origin" ? sentOrigin : undefined });
      onFailure?.(text);
      try {
        applyStatus(await getApiStatus());
      } catch {
        // The reload is only a courtesy; the failure above is what the user needs to see.
      }
      return false;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const requestClose = () => {
    if (busyRef.current) return;
    clearAllKeyFields();
    close();
  };

  useModalEscape(requestClose);

  const chooseProvider = (row: number, provider: string) => {
    const next = [...slots];
    const other = provider ? next.findIndex((slot, index) => index !== row && slot === provider) : -1;
    if (other >= 0) next[other] = next[row] ?? "";
    next[row] = provider;
    setNotes([]);
    setSlots(next);
  };

  const saveKey = (row: number) => {
    const provider = slots[row];
    const field = keyFields.current[row];
    if (!provider || !field) return;
    if (!kKeyRule.test(field.value)) {
      setNote(row, "ยังไม่ได้บันทึก · ใส่ API key ที่ไม่มีช่องว่าง");
      return;
    }
    if (busyRef.current) return;
    setNote(row, "กำลังบันทึก…");
    let confirmed = false;
    void runAction(
      "providers",
      async () => {
        if (JSON.stringify(draft.providerSlots ?? null) !== JSON.stringify(slots)) {
          applyStatus(await configureConnection({ ...draft, providerSlots: [...slots] }));
        }
        // Read at the last moment and passed straight on; the page keeps no copy.
        const next = await saveProviderCredential(provider, field.value);
        confirmed = providerKeyReady(next, provider);
        return next;
      },
      (text) => setNote(row, `ยังไม่ยืนยันการบันทึก · ${text}`),
    ).then((ok) => {
      if (!ok) return;
      if (confirmed) {
        clearKeyField(row);
        setNote(row, "บันทึก API key แล้ว");
      } else {
        setNote(row, "ยังยืนยันการบันทึก API key ไม่ได้");
      }
    });
  };

  const removeKey = (row: number) => {
    const provider = slots[row];
    if (!provider) return;
    void runAction("providers", () => removeProviderCredential(provider)).then((ok) => {
      if (!ok) return;
      clearKeyField(row);
      setNote(row, "ลบ API key แล้ว");
    });
  };

  const rows = slots.map((provider, row) => {
    const entry = shown?.providers?.find((item) => item.provider === provider);
    const ready = provider !== "" && providerKeyReady(shown, provider);
    const showStored = originUnchanged && ready;
    const removable = entry && typeof entry.configured === "boolean" ? entry.configured : ready;
    const note = notes[row];
    const n = row + 1;
    return (
      <div className="provider-credential-row" key={row}>
        <label>
          Provider {n}
          <select
            value={provider}
            disabled={!editable || busy || !originUnchanged}
            onChange={(event) => chooseProvider(row, event.target.value)}
          >
            <option value="">เลือก Provider</option>
            {providerChoices.map((choice) => (
              <option key={choice.id} value={choice.id}>
                {choice.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          API Key
          <input
            ref={(element) => {
              keyFields.current[row] = element;
            }}
            type="password"
            aria-label={`API Key Provider ${n}`}
            autoComplete="off"
            spellCheck={false}
            // No maxLength: the browser would cut a longer key silently and the cut key would be
            // saved; the key rule refuses it whole instead.
            readOnly={showStored}
            placeholder={showStored ? kStoredKeyMask : "ใส่ API key"}
            disabled={!keysSettable}
            onInput={() => setNote(row, null)}
          />
        </label>
        {!ready && (
          <button
            type="button"
            disabled={!keysSettable || !provider || busy}
            onClick={() => saveKey(row)}
          >
            บันทึก
          </button>
        )}
        <button
          type="button"
          aria-label={`ลบ key Provider ${n}`}
          disabled={!keysUsable || busy || !provider || !removable}
          onClick={() => removeKey(row)}
        >
          ลบ
        </button>
        <button
          type="button"
          className="provider-key-link"
          aria-label={`Get API Key ${provider}`}
          disabled={!isDesktop || !provider || busy}
          onClick={() => void runAction("providers", async () => (await openProviderKeyPage(provider), null))}
        >
          Get API Key
        </button>
        {note ? (
          <p className="row-note" role="status" aria-live="polite">
            {note.text}
          </p>
        ) : entry?.credentialIssue ? (
          <p className="row-note" role="alert">
            Key ที่เก็บเดิม: {entry.credentialIssue}
          </p>
        ) : null}
      </div>
    );
  });

  const kovraKeyStored = originUnchanged && shown?.kovraKey === true;
  const leftNote = originUnchanged ? keysLeftNote(serverChange, shown) : null;
  const errorAt = (place: ErrorPlace) =>
    error?.place === place ? (
      <div className="dialog-error" id={place === "origin" ? kOriginErrorId : undefined} role="alert">
        <p>{error.text}</p>
        {error.refusedOrigin !== undefined && <p>{`ยังไม่ได้บันทึก Kovra server: ${error.refusedOrigin}`}</p>}
      </div>
    ) : null;
  const originRefused = error?.refusedOrigin !== undefined && error.refusedOrigin === draft.origin;
  return (
    <div className="modal-overlay">
      <div role="dialog" aria-modal="true" aria-label="Setting" className="modal-box connection-dialog">
        <header className="dialog-head">
          <h2>Setting</h2>
          <button type="button" aria-label="ปิดการตั้งค่า" disabled={busy} onClick={requestClose}>
            ×
          </button>
        </header>
        {!isDesktop && <p className="connection-note">การตั้ง key ใช้ได้ในแอป Desktop เท่านั้น</p>}
        <label className="origin-field">
          Kovra server
          <input
            type="url"
            value={draft.origin}
            aria-invalid={originRefused}
            aria-describedby={error?.place === "origin" ? kOriginErrorId : undefined}
            disabled={!editable || busy}
            onChange={(event) => {
              typedOrigin.current = event.target.value;
              setDraft({ ...draft, origin: event.target.value });
              clearAllKeyFields();
              setNotes([]);
            }}
          />
        </label>
        <button
          type="button"
          className="connection-save"
          disabled={!editable || originUnchanged || busy}
          onClick={() => void runAction("origin", () => configureConnection(draft))}
        >
          บันทึกการเชื่อมต่อ
        </button>
        {errorAt("origin")}
        {serverUnset && (
          <p className="connection-note" role="status">
            {kServerFirst}
          </p>
        )}
        {!originUnchanged && !serverUnset && anyKeyStored(shown) && (
          <p className="connection-note" role="status">
            {keysStayWith(storedOrigin)}
          </p>
        )}
        {leftNote && (
          <p className="connection-note" role="status">
            {leftNote}
          </p>
        )}
        {shown?.settingsNotice && (
          <p className="connection-note" role="status">
            {shown.settingsNotice}
          </p>
        )}
        {shown?.keyringIssue && (
          <p className="dialog-error" role="alert">
            {`บันทึกการเชื่อมต่อแล้ว แต่อ่านสถานะ key ไม่ได้: ${shown.keyringIssue}`}
          </p>
        )}
        <div className="credential-row">
          <span>Kovra API key</span>
          <span>{kovraKeyStored ? "ตั้งค่าแล้ว" : "ยังไม่ตั้งค่า"}</span>
          <button type="button" disabled={!keysSettable || busy} onClick={() => void runAction("kovra-key", () => promptCredential("kovra"))}>
            ตั้ง key
          </button>
          <button
            type="button"
            disabled={!keysUsable || busy || !kovraKeyStored}
            onClick={() => void runAction("kovra-key", () => removeCredential("kovra"))}
          >
            ลบ
          </button>
        </div>
        {errorAt("kovra-key")}
        <h3>Provider</h3>
        <p className="connection-note">
          {`บันทึก key ของ Provider แล้วเลือก Model และ Effort ใต้ช่องแชท · เก็บ key ใน Secret Service keyring แยกตาม server · GLM ทุกรุ่นใช้ ${kZaiBrand} API ช่องเดียวกัน · Anthropic ต้องใช้ key จาก Claude Console ไม่ใช่ OpenRouter`}
        </p>
        {rows}
        {errorAt("providers")}
      </div>
    </div>
  );
}
