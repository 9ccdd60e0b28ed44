// What the frame does after the chat applied a proposal: rescan the project, hand the runtime panel a
// verification when a repair's sources are to be checked, and re-read the open documents the apply
// wrote, so the editor never shows, or saves over, text that is no longer on disk.

import { readProjectFile, rescanProject } from "../bridge";
import { refreshDocuments, type OpenDocument, type ProjectFileReply } from "../editor/documents";
import type { ApplyResult, SourceCheck } from "../proposal/plan";
import { isProjectSummary, type ProjectSummary } from "./projectSummary";

/** Handed to the runtime panel when an applied repair proposal carries a source check. */
export interface RepairVerification {
  id: string;
  projectId: string;
  /** The JSON text of [project id, files] of the project as rescanned after the apply. */
  fingerprint: string;
  repairRequestId: string | null;
  sourceCheck: SourceCheck;
}

/** The parts of the frame the refresh reads and changes. */
export interface RefreshTarget {
  currentProjectId: { current: string | null };
  documents: { current: readonly OpenDocument[] };
  setDocuments: (list: readonly OpenDocument[]) => void;
  setProject: (summary: ProjectSummary) => void;
  raiseSourceEpoch: () => void;
  setErrorNotice: (text: string) => void;
  setStatusNotice: (text: string) => void;
  /** Opens the developer panel and hands the runtime panel the verification. */
  verify: (verification: RepairVerification) => void;
  failureText: (failure: unknown) => string;
}

/**
 * The JSON text of [project id, files], each file's members in name order: open and rescan answer
 * the same files with their members in different orders, and those must compare equal.
 */
export function projectFingerprint(summary: ProjectSummary): string {
  const files = summary.files.map((file) =>
    Object.fromEntries(Object.entries(file).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))),
  );
  return JSON.stringify([summary.id, files]);
}

export async function refreshAfterApply(
  frame: RefreshTarget,
  result: ApplyResult,
  verifySources: boolean,
  repairRequestId: string | null,
): Promise<void> {
  if (result?.status !== "APPLIED") return;
  frame.raiseSourceEpoch();
  frame.setErrorNotice("");
  frame.setStatusNotice("");
  try {
    const summary = await rescanProject();
    if (!isProjectSummary(summary)) return;
    const projectId = summary.id;
    if (projectId !== frame.currentProjectId.current || projectId !== result.projectId) return;
    frame.setProject(summary);
    if (verifySources && result.sourceCheck) {
      frame.verify({
        id: crypto.randomUUID(),
        projectId,
        fingerprint: projectFingerprint(summary),
        repairRequestId,
        sourceCheck: result.sourceCheck,
      });
    }
    const written = new Set(Array.isArray(result.files) ? result.files : []);
    const paths = frame.documents.current
      .filter((document) => document.projectId === projectId && written.has(document.path))
      .map((document) => document.path);
    const replies = (await Promise.all(
      paths.map((path) => readProjectFile(projectId, path)),
    )) as ProjectFileReply[];
    if (frame.currentProjectId.current !== projectId) return;
    frame.setDocuments(refreshDocuments(frame.documents.current, projectId, replies));
  } catch (failure) {
    frame.setErrorNotice(`Apply สำเร็จแล้ว แต่รีเฟรชไฟล์ไม่สำเร็จ: ${frame.failureText(failure)}`);
  }
}
