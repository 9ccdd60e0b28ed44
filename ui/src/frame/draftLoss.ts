// When the page's process crashes, the native side loads the page again, and the editor's unsaved
// drafts go with the old page. The page keeps a mark in its session storage while any draft is
// unsaved; session storage outlives a crashed page within the window's session (and ends with the
// application), so a page that finds the mark when it starts was reloaded with drafts unsaved and
// says so.

const kMark = "kovra.unsavedDrafts";

export const kDraftsLostNotice =
  "หน้าแอปถูกโหลดใหม่หลังขัดข้อง ร่างไฟล์ที่ยังไม่ได้บันทึกหายไป กรุณาเปิดไฟล์และแก้ไขอีกครั้ง";

function sessionStore(): Storage | undefined {
  try {
    return globalThis.sessionStorage;
  } catch {
    return undefined; // storage refused: nothing can be remembered
  }
}

/** Keeps the mark in step with the editor: set while any draft is unsaved. */
export function markUnsavedDrafts(unsaved: boolean, storage: Storage | undefined = sessionStore()): void {
  try {
    if (unsaved) storage?.setItem(kMark, "1");
    else storage?.removeItem(kMark);
  } catch {
    // a full or refused storage only loses the notice, never the page
  }
}

/** The notice to show at start when the page before this one died with unsaved drafts, once. */
export function takeDraftsLostNotice(storage: Storage | undefined = sessionStore()): string | null {
  try {
    if (storage?.getItem(kMark) !== "1") return null;
    storage.removeItem(kMark);
    return kDraftsLostNotice;
  } catch {
    return null;
  }
}
