// The chat view's attachment set and every way to change it: the native picker, the native clipboard
// paste, browser files from a paste or a drop on the composer, files dropped on the window (they come
// back through the window event), and removal. One evidence operation runs at a time (a ref guards the
// same tick), a native paste has a flag of its own, and a reply for another scope is ignored.

import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktop } from "../bridge";
import { useWindowEvent } from "../useWindowEvent";
import {
  attachChatBuffers,
  browserFilesRefusal,
  clearChatEvidence,
  hasPlainText,
  isEvidenceUpdate,
  kEvidenceEvent,
  pasteChatEvidence,
  pickChatEvidence,
  readBuffers,
  releaseChatEvidence,
  removeChatEvidence,
  wantsAttachmentOutput,
  type ChatEvidenceUpdate,
  type EvidenceEventPayload,
} from "./evidence";

export interface ChatEvidenceInputs {
  /** The open project's id, or the workspace id without a project; null until known. */
  scopeId: string | null;
  projectOpen: boolean;
  /** A turn is busy, a question waits or a blocked request is shown: nothing may change the set. */
  blocked: boolean;
  /** Shows a failure as the chat's local error; the empty text clears it. */
  setError: (text: string) => void;
  /** Turns a failure into its line of text. */
  describe: (failure: unknown) => string;
}

/** What a send takes from the set, and what it must do with the set once it settles. */
export interface EvidenceForSend {
  evidenceId?: string;
  attachmentNames: string[];
  attachmentOutput: boolean;
}

export function useChatEvidence(inputs: ChatEvidenceInputs) {
  const [set, setSet] = useState<ChatEvidenceUpdate | null>(null);
  const [loading, setLoading] = useState(false);
  const loadingRef = useRef(false);
  const [dragging, setDragging] = useState(false);
  const [nativePasting, setNativePasting] = useState(false);
  const nativePastingRef = useRef(false);
  const [saveAsChosen, setSaveAsChosen] = useState(false);
  const latest = useRef(inputs);
  latest.current = inputs;
  const setRef = useRef(set);
  setRef.current = set;
  const saveAsChosenRef = useRef(saveAsChosen);
  saveAsChosenRef.current = saveAsChosen;

  const setLoadingFlag = (value: boolean) => {
    loadingRef.current = value;
    setLoading(value);
  };

  // A new scope starts with nothing attached.
  useEffect(() => {
    setSet(null);
    setDragging(false);
    setSaveAsChosen(false);
  }, [inputs.scopeId]);

  /** Takes a reply as the set when it belongs to the current scope. */
  const takeReply = (reply: ChatEvidenceUpdate | null, clearError: boolean): void => {
    if (!isEvidenceUpdate(reply) || reply.projectId !== latest.current.scopeId) return;
    setSet(reply);
    if (clearError) latest.current.setError("");
  };

  useWindowEvent<EvidenceEventPayload>(
    kEvidenceEvent,
    (payload) => {
      if (typeof payload !== "object" || payload === null) return;
      if (typeof payload.loading === "boolean") setLoadingFlag(payload.loading);
      if (typeof payload.error === "string") {
        setLoadingFlag(false);
        latest.current.setError(payload.error);
      } else if (payload.selected !== undefined) {
        setLoadingFlag(false);
        if (isEvidenceUpdate(payload.selected) && payload.selected.projectId === latest.current.scopeId) {
          setSet(payload.selected);
          latest.current.setError("");
        }
      }
      setDragging(false);
    },
    (failure) => latest.current.setError(latest.current.describe(failure)),
  );

  const canOperate = () => isDesktop && latest.current.scopeId !== null && !loadingRef.current && !latest.current.blocked;

  /** Runs one operation that answers with the new set (or none, after removing the last item). */
  const runEvidenceOperation = async (
    operation: () => Promise<ChatEvidenceUpdate | null>,
    emptyReplyClears = false,
  ): Promise<void> => {
    if (!canOperate()) return;
    setLoadingFlag(true);
    latest.current.setError("");
    try {
      const reply = await operation();
      if (reply === null || reply === undefined) {
        if (emptyReplyClears) setSet(null);
      } else {
        takeReply(reply, false);
      }
    } catch (failure) {
      latest.current.setError(latest.current.describe(failure));
    } finally {
      setLoadingFlag(false);
      setDragging(false);
    }
  };

  const attachFiles = (files: readonly File[]): Promise<void> =>
    runEvidenceOperation(async () => {
      const refusal = browserFilesRefusal(files);
      if (refusal) throw new Error(refusal);
      return attachChatBuffers(await readBuffers(files));
    });

  const pick = () => runEvidenceOperation(() => pickChatEvidence());

  const remove = (path: string) => {
    const current = setRef.current;
    if (!current) return Promise.resolve();
    return runEvidenceOperation(() => removeChatEvidence(current.id, path), true);
  };

  /** Ctrl+V / Cmd+V: the files on the system clipboard, beside the browser's own paste. */
  const nativePaste = async (): Promise<void> => {
    if (nativePastingRef.current || !canOperate()) return;
    nativePastingRef.current = true;
    setNativePasting(true);
    try {
      takeReply(await pasteChatEvidence(), true);
    } catch (failure) {
      latest.current.setError(latest.current.describe(failure));
    } finally {
      nativePastingRef.current = false;
      setNativePasting(false);
    }
  };

  /** Fixes what the next send carries; `settle` is to be called once that send has settled. */
  const forSend = useCallback((): { fields: EvidenceForSend; settle: (succeeded: boolean) => void } => {
    const sent = setRef.current;
    const { projectOpen } = latest.current;
    const fields: EvidenceForSend = {
      attachmentNames: sent ? sent.evidence.items.map((item) => item.path) : [],
      attachmentOutput: wantsAttachmentOutput(sent, projectOpen, saveAsChosenRef.current),
    };
    if (sent) fields.evidenceId = sent.id;
    const settle = (succeeded: boolean) => {
      if (!sent) return;
      releaseChatEvidence(sent.id).catch(() => {});
      if (!succeeded) return;
      // A failed turn keeps the set so it can go with the next attempt.
      if (setRef.current?.id === sent.id) setSet(null);
      clearChatEvidence(sent.id).catch(() => {});
    };
    return { fields, settle };
  }, []);

  return {
    set,
    loading,
    dragging,
    setDragging,
    nativePasting,
    saveAsChosen,
    setSaveAsChosen,
    /** The Save As box is offered only without a project and with a plain-text item. */
    saveAsOffered: !inputs.projectOpen && hasPlainText(set),
    pick,
    remove,
    attachFiles,
    nativePaste,
    forSend,
  };
}

export type ChatEvidence = ReturnType<typeof useChatEvidence>;
