// Repair turns asked for by the runtime panel (through the frame): each request is taken once, sent at
// once when Auto Fix Error is on and confirmed, else put to the user in the fix-error dialog; the send
// first makes the service confirm the chosen model and effort, then goes out as an ordinary manual
// turn without attachments. Proposals that repair turns produce are remembered, so the frame can have
// the runtime panel verify them once applied. Every refusal keeps the request and says why in the
// dialog; nothing is retried by itself.

import { useEffect, useRef, useState } from "react";
import { isDesktop } from "../bridge";
import { chooseGeneration, type ApiStatus } from "../connection/api";
import { pressCommands } from "../errors/answeredPress";
import { errorMessage, rateLimitWait } from "../errors/errorMessage";
import type { ChatSnapshot } from "./chatTypes";
import { kMessageLimitBytes, utf8Length } from "./chatView";
import {
  loadFixErrorSelection,
  storeFixErrorSelection,
  type FixErrorSelection,
} from "./fixErrorSelection";
import { currentModel, fitSelection, readyModels } from "./generation";
import type { ChatSession } from "./turnDriver";

export interface FixErrorRequest {
  id: string;
  projectId: string;
  draft: string;
  forceDialog: boolean;
}

export const kRepairNotReady = "งานหรือร่างเดิมยังไม่พร้อม กรุณารอหรือบันทึกก่อนซ่อม";
export const kRepairModelNotReady = "โมเดลที่จำไว้ยังไม่มี API key หรือ Effort ไม่พร้อม กรุณาเลือกใหม่";
export const kRepairTooLong = "Error เกิน 16384 UTF-8 bytes — ยังไม่ส่งและไม่ได้ตัดข้อความ";
export const kRepairGenerationMismatch = "Model/Effort หรือ API key ยังไม่พร้อม ยังไม่ส่งซ่อม";
export const kRepairRetry = "ยังไม่มีไฟล์ถูกแก้ไข เลือก Model/Effort แล้วกด OK เพื่อลองซ่อมตาม error จาก Build/Test/Run";

/** What the submission reads from the chat view at the moment it acts. */
export interface FixErrorContext {
  request: FixErrorRequest | null;
  projectId: string | null;
  status: ApiStatus | null;
  session: ChatSession | null;
  snapshot: ChatSnapshot;
  chatSessionId: string;
  writeBlocked: boolean;
  hasDirtyDocuments: boolean;
  webEnabled: boolean;
  webRenderEnabled: boolean;
  setStatus: (status: ApiStatus) => void;
  setGenerationBusy: (busy: boolean) => void;
  setModelAtSend: (model: string) => void;
  /** Notes the highest entry id before a send, as every send does for Auto Apply. */
  markSend: () => void;
  clearLocalError: () => void;
  /** The request `id` goes out now: its model is confirmed and its turn is being sent. */
  onFixErrorConsumed: (id: string) => void;
  onFixErrorCancelled: (id: string) => void;
  closeOptions: () => void;
}

export function useFixErrorSubmission(context: FixErrorContext) {
  const latest = useRef(context);
  latest.current = context;
  const [selection, setSelection] = useState<FixErrorSelection>(() => loadFixErrorSelection());
  const [pending, setPending, pendingRef] = useRefState<FixErrorRequest | null>(null);
  const lastTaken = useRef<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [locked, setLocked] = useState(false);
  const [dialogError, setDialogError] = useState("");
  const [sending, setSending, sendingRef] = useRefState(false);
  const [repairRound, setRepairRound] = useState(false);
  const repairProposals = useRef(new Set<string>());
  const forcedRequests = useRef(new Map<string, string>());
  const forcedId = useRef<string | null>(null);

  const store = (next: FixErrorSelection) => {
    setSelection(next);
    storeFixErrorSelection(next);
  };

  const openDialog = (error: string, unlock: boolean) => {
    setDialogError(error);
    if (unlock) setLocked(false);
    setDialogOpen(true);
  };

  const send = async (chosen: FixErrorSelection): Promise<void> => {
    const start = latest.current;
    const request = pendingRef.current;
    const session = start.session;
    if (!request || request.projectId !== start.projectId || !session || sendingRef.current) return;
    const snapshot = start.snapshot;
    if (
      snapshot.busy ||
      start.writeBlocked ||
      start.hasDirtyDocuments ||
      snapshot.prompt !== null ||
      snapshot.blockedRequest !== null
    ) {
      openDialog(kRepairNotReady, false);
      return;
    }
    const profile = readyModels(start.status).find((entry) => entry.id === chosen.profile);
    if (!isDesktop || !start.status?.kovraKey || !profile || !profile.efforts.includes(chosen.effort)) {
      openDialog(kRepairModelNotReady, true);
      return;
    }
    if (utf8Length(request.draft) > kMessageLimitBytes) {
      openDialog(kRepairTooLong, false);
      return;
    }
    setSending(true);
    start.setGenerationBusy(true);
    setDialogError("");
    start.clearLocalError();
    const sameSession = () => latest.current.session === session;
    // The fix request is one press: the service confirms the model, then the turn goes out. Once the
    // confirmation reached the service, no failure of the turn says that nothing was sent.
    const press = pressCommands();
    try {
      const status = await press.command(chooseGeneration(chosen.profile, chosen.effort));
      if (!sameSession() || latest.current.projectId !== request.projectId) return;
      if (
        !status.kovraKey ||
        !status.providerKey ||
        status.settings.profile !== chosen.profile ||
        status.settings.effort !== chosen.effort
      ) {
        throw new Error(kRepairGenerationMismatch);
      }
      const now = latest.current;
      now.setStatus(status);
      setDialogOpen(false);
      now.setModelAtSend(status.model);
      setRepairRound(true);
      forcedId.current = request.forceDialog ? request.id : null;
      const before = Math.max(0, ...session.snapshot().entries.map((entry) => entry.id));
      now.markSend();
      setPending(null);
      now.onFixErrorConsumed(request.id);
      await session.send(
        request.draft,
        request.projectId,
        now.chatSessionId,
        {
          model: status.model,
          effort: chosen.effort,
          mode: "manual",
          webEnabled: now.webEnabled,
          webRenderEnabled: now.webRenderEnabled,
        },
        press,
      );
      if (!sameSession()) return;
      const after = session.snapshot();
      for (const entry of after.entries) {
        if (entry.id > before && entry.proposalId) recordRepairProposal(entry.proposalId);
      }
      if (after.error !== null && after.error !== undefined && latest.current.projectId === request.projectId) {
        setPending(request);
        const wait = rateLimitWait(after.error);
        openDialog(wait !== null ? `Kovra จำกัดคำขอ รอ ${wait} วินาทีก่อนส่งใหม่` : kRepairRetry, true);
      }
    } catch (failure) {
      if (sameSession()) openDialog(errorMessage(failure, latest.current.status?.model ?? ""), false);
    } finally {
      setSending(false);
      latest.current.setGenerationBusy(false);
    }
  };

  function recordRepairProposal(proposalId: string) {
    repairProposals.current.add(proposalId);
    if (forcedId.current) forcedRequests.current.set(proposalId, forcedId.current);
  }

  // Takes each new request once, for the open project, once the connection status is known.
  const { request, projectId, status } = context;
  useEffect(() => {
    if (!request || request.id === lastTaken.current || request.projectId !== projectId || !status) return;
    lastTaken.current = request.id;
    setPending(request);
    setDialogError("");
    if (!request.forceDialog && selection.automatic && selection.confirmed) {
      setLocked(true);
      void send(selection);
      return;
    }
    setSelection(fitSelection(selection, readyModels(status), currentModel(status), false));
    setLocked(false);
    setDialogOpen(true);
  }, [request, projectId, status]);

  const setAutomatic = (on: boolean) => {
    const next = { ...selection, automatic: on };
    if (!on) store(next);
    const status = latest.current.status;
    setSelection(fitSelection(next, readyModels(status), currentModel(status), true));
    setLocked(false);
    setDialogError("");
    setDialogOpen(true);
    latest.current.closeOptions();
  };

  const confirm = () => {
    const next = { ...selection, confirmed: true };
    store(next);
    setLocked(true);
    if (pendingRef.current) void send(next);
  };

  const close = () => {
    const request = pendingRef.current;
    if (request) latest.current.onFixErrorCancelled(request.id);
    setPending(null);
    setDialogOpen(false);
  };

  return {
    selection,
    dialogOpen,
    locked,
    dialogError,
    sending,
    repairRound,
    hasRequest: pending !== null || sending,
    autoFixChecked: selection.automatic && selection.confirmed,
    setAutomatic,
    change: setSelection,
    confirm,
    edit: () => setLocked(false),
    close,
    /** Called when a proposal is applied: while a repair send runs it counts as a repair proposal. */
    noteApplied(proposalId: string) {
      if (sendingRef.current) recordRepairProposal(proposalId);
    },
    isRepairProposal: (proposalId: string) => repairProposals.current.has(proposalId),
    repairRequestFor: (proposalId: string) => forcedRequests.current.get(proposalId) ?? null,
    /** A normal send ends the repair round and drops a waiting request. */
    noteNormalSend() {
      setRepairRound(false);
      setPending(null);
    },
  };
}

/** State mirrored in a ref, for code that resumes after a wait. */
function useRefState<T>(initial: T): [T, (value: T) => void, { current: T }] {
  const [value, setValue] = useState(initial);
  const ref = useRef(initial);
  return [
    value,
    (next: T) => {
      ref.current = next;
      setValue(next);
    },
    ref,
  ];
}
