// What a classification reply grants beside its intent, read strictly: the service's case guidance
// (at most three confirmed notes) and, with automatic effort, the effort record the intent must carry.

import type { CaseGuidance, TurnFailure } from "./chatTypes";
import { field, recordField, textField } from "./fields";

export const kAutoEffortMissing = "Kovra ไม่ส่งสิทธิ์ Auto-Effort ที่สมบูรณ์ — ยังไม่เรียก AI ขั้นทำงาน";

export function guidanceList(value: unknown): CaseGuidance[] {
  if (!Array.isArray(value)) return [];
  const kept: CaseGuidance[] = [];
  for (const item of value) {
    const message = textField(item, "message");
    const limitations = textField(item, "limitations");
    if (field(item, "authority") !== "SERVER_CONFIRMED_CASE_GUIDANCE") continue;
    if (message === null || limitations === null || message.length > 3_000 || limitations.length > 3_000) continue;
    kept.push({ authority: "SERVER_CONFIRMED_CASE_GUIDANCE", message, limitations });
    if (kept.length === 3) break;
  }
  return kept;
}

/** With automatic effort, a reply that grants an intent must carry the service's effort record in it. */
export function checkAutoEffort(reply: unknown): void {
  const intent = recordField(reply, "confirmed_intent") ?? recordField(reply, "pending_intent");
  if (!intent) return;
  const record = recordField(intent, "auto_effort");
  if (record?.authority === "SERVER_AUTO_EFFORT" && record.schema_version === 1 && typeof record.resolved_effort === "string") {
    return;
  }
  const failure: TurnFailure = {
    code: "AUTO_EFFORT_MISSING",
    message: kAutoEffortMissing,
    outcome: "response_received",
    body: { classifier_usage: field(reply, "classifier_usage") ?? null },
  };
  throw failure;
}
