// Copies a text to the clipboard: the asynchronous clipboard first, else a hidden text area and the
// document's copy command. The fallback puts focus and selection back where they were, and places its
// text area inside an open dialog when the focus is there (a modal dialog makes the rest inert).

export const kCopyFailed = "คัดลอกไม่สำเร็จ กรุณาลองอีกครั้ง";

export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Refused or unavailable: the copy command below may still work.
  }
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const selection = document.getSelection();
  const ranges: Range[] = [];
  for (let index = 0; selection && index < selection.rangeCount; index += 1) ranges.push(selection.getRangeAt(index));
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.cssText = "position:fixed;left:-9999px;top:0";
  const host = focused?.closest("dialog[open], [role='dialog']") ?? document.body;
  host.appendChild(area);
  try {
    area.focus({ preventScroll: true });
    area.select();
    if (!document.execCommand("copy")) throw new Error(kCopyFailed);
  } finally {
    area.remove();
    focused?.focus({ preventScroll: true });
    if (selection) {
      selection.removeAllRanges();
      for (const range of ranges) selection.addRange(range);
    }
  }
}
