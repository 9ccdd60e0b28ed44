// The chat's attachment set as the native side keeps it, the commands that change it, the checks the
// page makes before it reads browser files, and the small texts the chat shows for attachments, web
// sources and attached outputs. The native side applies the real rules (types, counts, sizes,
// duplicates); the page only refuses what it can see without reading a byte.

import { invoke, type IpcTransport } from "../bridge";

export interface EvidenceItem {
  path: string;
  contentHash: string;
  mimeType: string;
  bytes: number;
  previewUrl: string | null;
}

export interface ChatEvidenceUpdate {
  id: string;
  projectId: string;
  evidence: { items: EvidenceItem[] };
}

/** One attached output of the chat, as `inspect_attached_output` returns it. */
export interface AttachedOutputPatch {
  id: string;
  namespace: string;
  name: string;
  original: string;
  content: string;
  originalHash: string;
  contentHash: string;
}

export interface WebSource {
  url: string;
  title?: string | null;
  kind?: string | null;
  reference_id?: string | null;
  fragment_id?: string | null;
}

/** The payload of the window event "chat-evidence-update". */
export interface EvidenceEventPayload {
  loading?: boolean;
  error?: string;
  selected?: unknown;
}

export const kEvidenceEvent = "chat-evidence-update";
export const kTooManyFiles = "แนบเอกสาร/ข้อความ/โค้ด 1 ไฟล์ และภาพได้ 3 ไฟล์";
export const kFileTooLarge = "ไฟล์แนบเกินขนาด ไม่มีข้อมูลถูกตัด";
export const kMaxBrowserFiles = 4;
export const kMaxBrowserFileBytes = 750_000;

export function isEvidenceUpdate(value: unknown): value is ChatEvidenceUpdate {
  if (typeof value !== "object" || value === null) return false;
  const update = value as Partial<ChatEvidenceUpdate>;
  return (
    typeof update.id === "string" &&
    typeof update.projectId === "string" &&
    Array.isArray(update.evidence?.items)
  );
}

const byteCount = (bytes: number) => `${bytes.toLocaleString("en-US")} bytes`;

/** A file over the largest size any attachment may have: which one, its size, the limit and what to do. */
export function fileTooLarge(name: string, size: number): string {
  const limit = byteCount(kMaxBrowserFileBytes);
  return `${kFileTooLarge}: ${name} มี ${byteCount(size)} เกินเพดาน ${limit} · เลือกไฟล์ที่ไม่เกิน ${limit} หรือแบ่งเนื้อหาเป็นไฟล์ที่เล็กลง`;
}

/** The refusal of browser files before anything is read, or null when they may go to the native side. */
export function browserFilesRefusal(files: readonly { name: string; size: number }[]): string | null {
  if (files.length > kMaxBrowserFiles) return kTooManyFiles;
  const large = files.find((file) => file.size > kMaxBrowserFileBytes);
  return large ? fileTooLarge(large.name, large.size) : null;
}

export interface FileBuffer {
  name: string;
  data: number[];
}

/** Reads every file whole, in the order given; the bridge carries bytes as numbers 0-255. */
export async function readBuffers(files: readonly File[]): Promise<FileBuffer[]> {
  const buffers: FileBuffer[] = [];
  for (const file of files) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    buffers.push({ name: file.name, data: Array.from(bytes) });
  }
  return buffers;
}

/** Whether Kovra is asked to return an edited attachment as a new file rather than write the project. */
export function wantsAttachmentOutput(
  set: ChatEvidenceUpdate | null,
  projectOpen: boolean,
  saveAsChosen: boolean,
): boolean {
  return !projectOpen && saveAsChosen && hasPlainText(set);
}

export function hasPlainText(set: ChatEvidenceUpdate | null): boolean {
  return set?.evidence.items.some((item) => item.mimeType === "text/plain") ?? false;
}

/** An attachment's size as its chip shows it: bytes under 1 KB (a small file is never "0.0 KB"). */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  return `${(bytes / 1024).toFixed(1)} KB`;
}

/** The sources a chat entry may link to: only those served over https. */
export function linkableSources(sources: readonly WebSource[] | undefined): WebSource[] {
  return (sources ?? []).filter((source) => typeof source.url === "string" && source.url.startsWith("https://"));
}

export function webSourceText(source: WebSource): string {
  const kind = source.kind === "SEARCH_SYNTHESIS" || source.kind === "SEARCH_EXCERPT" ? "ผลค้น" : "อ่านหน้าเว็บ";
  return `${source.title || source.url} · ${kind}`;
}

// The evidence and output commands fail with a plain Thai text; the wrappers pass it up unchanged.
export const pickChatEvidence = (transport?: IpcTransport) =>
  invoke<ChatEvidenceUpdate | null>("pick_chat_evidence", {}, transport);
export const pasteChatEvidence = (transport?: IpcTransport) =>
  invoke<ChatEvidenceUpdate | null>("paste_chat_evidence", {}, transport);
export const attachChatBuffers = (files: FileBuffer[], transport?: IpcTransport) =>
  invoke<ChatEvidenceUpdate | null>("attach_chat_buffers", { files }, transport);
export const removeChatEvidence = (id: string, path: string, transport?: IpcTransport) =>
  invoke<ChatEvidenceUpdate | null>("remove_chat_evidence", { id, path }, transport);
export const releaseChatEvidence = (id: string, transport?: IpcTransport) =>
  invoke<null>("release_chat_evidence", { id }, transport);
export const clearChatEvidence = (id: string, transport?: IpcTransport) =>
  invoke<null>("clear_chat_evidence", { id }, transport);
export const inspectAttachedOutput = (id: string, transport?: IpcTransport) =>
  invoke<AttachedOutputPatch>("inspect_attached_output", { id }, transport);
export const saveAttachedOutput = (id: string, transport?: IpcTransport) =>
  invoke<{ status?: string; path?: string }>("save_attached_output", { id }, transport);
export const openWebReference = (referenceId: string, fragmentId: string, transport?: IpcTransport) =>
  invoke<unknown>("open_web_reference", { referenceId, fragmentId }, transport);
