// The editor's save of open documents into the project: one save at a time, each draft written with
// the hash it was opened with, and a save the window can cancel while it waits for another window's
// write into the project. A change typed while the save waited is the newer draft and stays.

import { useRef, useState } from "react";
import { saveProjectFile } from "../bridge";
import { isDirty, kTooLargeToSave, type OpenDocument, type ProjectFileReply } from "../editor/documents";

export interface DocumentSaveContext {
  /** Whether the project is being written (a save or an Apply), which one save at a time keeps. */
  savingRef: { current: boolean };
  setSaving: (saving: boolean) => void;
  documentsRef: { current: readonly OpenDocument[] };
  setDocuments: (documents: readonly OpenDocument[]) => void;
  /** Other work that a save must not overlap (a run, a chat turn). */
  otherWorkBusy: () => boolean;
  /** A file of the project was written. */
  onWritten: () => void;
  setErrorNotice: (text: string) => void;
  setStatusNotice: (text: string) => void;
  failureText: (failure: unknown) => string;
}

export function useDocumentSave(context: DocumentSaveContext) {
  const saveAbort = useRef<AbortController | null>(null);
  const [saveCancellable, setSaveCancellable] = useState(false);
  const { savingRef, setSaving, documentsRef, setDocuments, setErrorNotice, setStatusNotice } = context;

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
    const abort = new AbortController();
    saveAbort.current = abort;
    setSaveCancellable(true);
    try {
      for (const key of keys) {
        const document = documentsRef.current.find((item) => item.key === key);
        if (!document || !isDirty(document)) continue;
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
      setErrorNotice(context.failureText(failure));
      setStatusNotice(
        abort.signal.aborted ? "ยกเลิก Save แล้ว ร่างยังอยู่ใน Editor" : "Save ไม่สำเร็จ ร่างยังอยู่ใน Editor",
      );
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
