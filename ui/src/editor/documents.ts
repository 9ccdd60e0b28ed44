// The list of files open in the editor. The list is immutable: every change yields a new list (or the
// same object when nothing changed, so nothing is redrawn), and the frame keeps a synchronous copy for
// code that resumes after a wait.

export interface OpenDocument {
  /** projectId + U+0000 + path: unique in the list. */
  key: string;
  projectId: string;
  path: string;
  /** The draft shown in the editor. */
  content: string;
  /** The text as last read from or saved to disk. */
  original: string;
  /** Hash of `original` as the native side reported it; the expected hash of the next save. */
  contentHash: string;
  /** Opened read-only: larger than the native save accepts, so no edit of it could be saved. */
  tooLargeToSave?: boolean;
}

export interface ProjectFileReply {
  path: string;
  content: string;
  contentHash: string;
}

/** The most UTF-8 bytes the native save writes; the editor opens files up to the preview limit. */
export const kSaveMaxBytes = 1_500_000;
export const kTooLargeToSave =
  "ไฟล์นี้ใหญ่เกิน 1,500,000 bytes ที่ Save รองรับ จึงเปิดแบบอ่านอย่างเดียว แก้และบันทึกใน Editor นี้ไม่ได้";

/** Whether a text is past what the native save accepts, counted in UTF-8 bytes as the native side does. */
export function isTooLargeToSave(content: string): boolean {
  // Each UTF-16 unit is at most three UTF-8 bytes: most texts are decided without encoding them.
  if (content.length * 3 <= kSaveMaxBytes) return false;
  return new TextEncoder().encode(content).length > kSaveMaxBytes;
}

export const kMaxOpenDocuments = 24;
export const kTooManyDocuments = "เปิดได้ครั้งละ 24 ไฟล์ กรุณาปิดแท็บก่อน";
export const kDirtyCloseRefused = "ร่างยังไม่บันทึก ต้องยืนยันก่อนปิด";

export function documentKey(projectId: string, path: string): string {
  return `${projectId}\u0000${path}`;
}

export function isDirty(document: OpenDocument): boolean {
  return document.content !== document.original;
}

export function openDocument(
  list: readonly OpenDocument[],
  projectId: string,
  file: ProjectFileReply,
): readonly OpenDocument[] {
  const key = documentKey(projectId, file.path);
  if (list.some((document) => document.key === key)) return list;
  if (list.length >= kMaxOpenDocuments) throw new Error(kTooManyDocuments);
  return [
    ...list,
    {
      key,
      projectId,
      path: file.path,
      content: file.content,
      original: file.content,
      contentHash: file.contentHash,
      tooLargeToSave: isTooLargeToSave(file.content),
    },
  ];
}

export function editDocument(list: readonly OpenDocument[], key: string, content: string): readonly OpenDocument[] {
  if (!list.some((document) => document.key === key && document.content !== content)) return list;
  return list.map((document) => (document.key === key ? { ...document, content } : document));
}

/**
 * The list after files of a project were written elsewhere (an applied proposal): each re-read file
 * becomes its document's original; a clean document shows the new text, a draft stays as typed.
 */
export function refreshDocuments(
  list: readonly OpenDocument[],
  projectId: string,
  files: readonly ProjectFileReply[],
): readonly OpenDocument[] {
  const byKey = new Map(files.map((file) => [documentKey(projectId, file.path), file]));
  if (!list.some((document) => byKey.has(document.key))) return list;
  return list.map((document) => {
    const file = byKey.get(document.key);
    if (!file) return document;
    return {
      ...document,
      original: file.content,
      contentHash: file.contentHash,
      content: isDirty(document) ? document.content : file.content,
      tooLargeToSave: isTooLargeToSave(file.content),
    };
  });
}

export function closeDocument(list: readonly OpenDocument[], key: string, force: boolean): readonly OpenDocument[] {
  const document = list.find((item) => item.key === key);
  if (document && isDirty(document) && !force) throw new Error(kDirtyCloseRefused);
  return list.filter((item) => item.key !== key);
}

const kLanguages: Record<string, string> = {
  rs: "rust",
  py: "python",
  pyi: "python",
  cpp: "cpp",
  cc: "cpp",
  cxx: "cpp",
  h: "cpp",
  hpp: "cpp",
  hh: "cpp",
  hxx: "cpp",
  java: "java",
  toml: "toml",
  json: "json",
  html: "html",
  htm: "html",
  css: "css",
  md: "markdown",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "javascript",
  ts: "typescript",
  mts: "typescript",
  cts: "typescript",
  tsx: "typescript",
};

/** The editor language of a path, by the text after its last dot. */
export function languageFor(path: string): string {
  const dot = path.lastIndexOf(".");
  const extension = (dot >= 0 ? path.slice(dot + 1) : path).toLowerCase();
  return Object.prototype.hasOwnProperty.call(kLanguages, extension) ? kLanguages[extension] : "plaintext";
}

/** The editor model address of a draft: every part percent-encoded so no path can break out of it. */
export function draftUri(projectId: string, path: string): string {
  return `kovra-draft://local/${encodeURIComponent(projectId)}/${path.split("/").map(encodeURIComponent).join("/")}`;
}
