// The one rule for text the user sends to Kovra (a message, a clarification or a confirmation): not
// blank and at most 16,384 UTF-8 bytes. Nothing is ever cut.

export const kMaxInputBytes = 16_384;
export const kInputRuleMessage = "ข้อความต้องมี 1–16384 UTF-8 bytes โดยไม่ตัดข้อความ";

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** True when the text may be sent as it is. */
export function withinInputRule(text: string): boolean {
  return text.trim() !== "" && utf8Length(text) <= kMaxInputBytes;
}

/** Throws the rule's message for a text that may not be sent. */
export function validateInput(text: string): void {
  if (!withinInputRule(text)) throw new Error(kInputRuleMessage);
}
