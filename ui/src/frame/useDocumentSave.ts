// The editor's save of open documents into the project: one save at a time, each draft written with
// the hash it was opened with, and a save the window can cancel while it waits for another window's
// write into the project. A change typed while the save waited is the newer draft and stays.

import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { saveProjectFile } from "../bridge";
import { isDirty, kTooLargeToSave, type OpenDocument, type ProjectFileReply } from "../editor/documents";

export interface DocumentSaveContext {
  /** Whether the project is being written (a save or an Apply), which one save at a time keeps. */
  savingRef: { current: boolean };
  setSaving: (saving: boolean) => void;
  /** The open documents as drawn; a failed save's lines go once its draft is no longer among them. */
  documents: readonly OpenDocument[];
  documentsRef: { current: readonly OpenDocument[] };
  setDocuments: (documents: readonly OpenDocument[]) => void;
  /** Other work that a save must not overlap (a run, a chat turn). */
  otherWorkBusy: () => boolean;
  /** A file of the project was written. */
  onWritten: () => void;
  setErrorNotice: Dispatch<SetStateAction<string>>;
  setStatusNotice: Dispatch<SetStateAction<string>>;
  failureText: (failure: unknown) => string;
}

/** The lines a failed save left, and the draft they speak of. */
interface FailedSave {
  key: string;
  error: string;
  status: string;
}

export function useDocumentSave(context: DocumentSaveContext) {
  const saveAbort = useRef<AbortController | null>(null);
  const [saveCancellable, setSaveCancellable] = useState(false);
  const failedSave = useRef<FailedSave | null>(null);
  const { documents, savingRef, setSaving, documentsRef, setDocuments, setErrorNotice, setStatusNotice } = context;

  // "Save failed, the draft stays in the Editor" and the reason are true only while that draft is
  // there: once it was discarded (reverted, its tab closed without saving, the project switched) or
  // typed back to the file's text, both lines go, unless something newer stands in their place.
  useEffect(() => {
    const failed = failedSave.current;
    if (!failed) return;
    const draft = documents.find((item) => item.key === failed.key);
    if (draft && isDirty(draft)) return;
    failedSave.current = null;
    setErrorNotice((current) => (current === failed.error ? "" : current));
    setStatusNotice((current) => (current === failed.status ? "" : current));
  }, [documents, setErrorNotice, setStatusNotice]);

  const saveDocuments = async (keys: readonly string[]): Promise<boolean> => {
    // A file too large to save is said so even without edits: it opened read-only for that reason.
    if (keys.some((key) => documentsRef.current.some((item) => item.key === key && item.tooLargeToSave))) {
      setErrorNotice(kTooLargeToSave);
      return false;
    }
    // Nothing to write: no message, since "saved" would claim a write that did not happen.
    const hasDraft = (key: string) => documentsRef.current.some((item) => item.key === key && isDirty(item));
    if (!keys.some(hasDraft)) return true;
    if (savingRef.current || context.otherWorkBusy()) {
      setErrorNotice("มีงานกำลังทำอยู่ กรุณารอหรือหยุดก่อน Save");
      return false;
    }
    setSaving(true);
    setErrorNotice("");
    failedSave.current = null;
    const abort = new AbortController();
    saveAbort.current = abort;
    setSaveCancellable(true);
    let saving = "";
    try {
      for (const key of keys) {
        const document = documentsRef.current.find((item) => item.key === key);
        if (!document || !isDirty(document)) continue;
        saving = key;
        const sent = document.content;
        const reply = (await saveProjectFile(
          document.projectId,
          document.path,
          document.contentHash,
          sent,
          abort.signal,
        )) as ProjectFileReply;
        setDocuments(
          documentsRef.current.map((item) =>
            item.key === key
              ? {
                  ...item,
                  original: reply.content,
                  content: item.content === sent ? reply.content : item.content,
                  contentHash: reply.contentHash,
                }
              : item,
          ),
        );
        context.onWritten();
      }
      const stillDirty = keys.some((key) => {
        const document = documentsRef.current.find((item) => item.key === key);
        return document !== undefined && isDirty(document);
      });
      if (stillDirty) {
        setStatusNotice("บันทึกไฟล์แล้ว แต่มีร่างที่แก้เพิ่ม กรุณา Save อีกครั้งก่อนออก");
        return false;
      }
      setStatusNotice("บันทึกไฟล์แล้ว");
      return true;
    } catch (failure) {
      const failed: FailedSave = {
        key: saving,
        error: context.failureText(failure),
        status: abort.signal.aborted ? "ยกเลิก Save แล้ว ร่างยังอยู่ใน Editor" : "Save ไม่สำเร็จ ร่างยังอยู่ใน Editor",
      };
      failedSave.current = failed;
      setErrorNotice(failed.error);
      setStatusNotice(failed.status);
      return false;
    } finally {
      saveAbort.current = null;
      setSaveCancellable(false);
      setSaving(false);
    }
  };

  const cancelSave = () => saveAbort.current?.abort();

  return { saveCancellable, saveDocuments, cancelSave };
}
