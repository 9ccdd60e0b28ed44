// What a chat turn reads from the coding worker's result and from a failed stream: the text the
// answer entry ends with, the rejection and plan-preparation failures, the notices that follow a
// result, and the health verdict. Pure functions over the reply; the session applies them.

import { rejectionMessage, syntaxFindingsText } from "../errors/errorMessage";
import type { TurnFailure } from "./chatTypes";
import { field, integerIn, nonBlankField, recordField, textField, type Rec } from "./fields";

export const kRejectedDefault = "Kovra ปฏิเสธผลลัพธ์ จึงยังไม่มีแผนให้แสดง Diff และไม่มีไฟล์ถูกเปลี่ยน";
export const kRejectedDraftKept = "เก็บต้นร่างและผล health check แล้ว ไม่มีการเรียก AI ซ่อมต้นร่าง";
export const kPlanFailedPrefix = "ได้รับผลจาก Kovra แล้ว แต่ Desktop เตรียม Diff ไม่สำเร็จ: ";
export const kPlanContractIncomplete = "สัญญาข้อเสนอไม่ครบ";
export const kMemoryFailedPrefix = "ได้รับผลลัพธ์แล้ว แต่บันทึกความจำในเครื่องไม่ครบ: ";
export const kMemoryFailedDefault = "กรุณาตรวจข้อมูลก่อนทำงานต่อ";
export const kRepairNotPassed = "AI แก้ไขหนึ่งครั้งแล้ว แต่ผลตรวจยังไม่ผ่าน ไม่มีไฟล์ถูกเขียน กรุณาปรับคำขอ";
export const kRepairPrefix = "AI แก้ไขหนึ่งครั้งแล้ว · ";
export const kProposalReady = "ผลลัพธ์นี้ยังเป็นข้อเสนอ — กดปุ่มตรวจแผนและดู Diff ใต้คำตอบได้ก่อนเขียนไฟล์";
export const kNoProposal = "Kovra ยังไม่ส่งข้อเสนอที่พร้อมตรวจแผน จึงยังไม่มี Diff และไม่มีไฟล์ถูกเปลี่ยน";
export const kCodeWebDeclined = "คุณเลือก N · AI เขียนโค้ดต่อโดยไม่ค้นเว็บ เอกสารหรือเวอร์ชันล่าสุดยังไม่ได้ตรวจ";

const kFailedHealth = new Set(["FAILED", "INCOMPLETE", "STALE", "CANCELLED", "UNSUPPORTED", "DECLINED"]);

/** Searches counted by the service: an integer 0 to 3, else unknown. */
export function searchCount(value: unknown): number | null {
  return integerIn(value, 0, 3);
}

export function hasServerError(result: unknown): boolean {
  return field(result, "server_error") != null;
}

/**
 * The text the answer entry ends with: the answer itself, or, when the service rejected the result,
 * the retained draft in place of it. `retained` tells whether a draft was chosen.
 */
export function finalEntryText(result: unknown, streamed: string): { text: string; retained: boolean } {
  const answer = textField(result, "answer") ?? "";
  if (!hasServerError(result)) return { text: answer, retained: false };
  const draft =
    nonBlankField(recordField(result, "retained_draft"), "text") ??
    nonBlankField(recordField(result, "desktop_retained_draft"), "text");
  if (draft !== null) return { text: draft, retained: true };
  return { text: streamed !== "" ? streamed : answer, retained: false };
}

/** The findings the service gave for a rejected result: syntax findings, else its rejection message. */
function rejectionFindings(result: unknown): string {
  return (
    syntaxFindingsText(field(result, "syntax_findings")) ||
    rejectionMessage(field(result, "result_rejection")) ||
    rejectionMessage(field(result, "rejection_guidance"))
  );
}

function draftStorageLine(result: unknown): string {
  const storage = recordField(result, "desktop_draft_storage");
  if (!storage) return "";
  if (storage.status === "FAILED") {
    return `ยังบันทึกร่างลงไฟล์ไม่ได้ แต่ร่างในข้อความยังอยู่: ${textField(storage, "message") ?? ""}`;
  }
  const path = textField(storage, "path");
  return path ? `เก็บร่างไว้ในเครื่อง: ${path}` : "";
}

/** The explanation of a rejected result and the failure the phase ends with. */
export function rejectedResult(result: Rec): { text: string; failure: TurnFailure } {
  const findings = rejectionFindings(result);
  const parts = [
    textField(result, "answer") ?? "",
    findings ? `Kovra ตรวจพบ:\n${findings}` : "",
    field(recordField(result, "rejection_guidance"), "authority") === "SERVER_REJECTED_DRAFT" ? kRejectedDraftKept : "",
    draftStorageLine(result),
  ];
  const distinct = [...new Set(parts.filter((part) => part.trim() !== ""))];
  return {
    text: distinct.join("\n\n"),
    failure: { code: "KOVRA_RESULT_REJECTED", message: findings || kRejectedDefault, outcome: "response_received", body: result },
  };
}

/** The failure of a result whose plan the desktop could not prepare, or null. */
export function planFailure(result: Rec): TurnFailure | null {
  const error = recordField(result, "desktop_plan_error");
  if (!error) return null;
  return {
    code: textField(error, "code") ?? "DESKTOP_PLAN_PREPARATION_FAILED",
    message: kPlanFailedPrefix + (nonBlankField(error, "message") ?? kPlanContractIncomplete),
    outcome: "response_received",
    body: result,
  };
}

/** Whether the proposal's health check did not pass. */
export function healthFailed(result: unknown): boolean {
  const status = field(recordField(result, "desktop_health"), "status");
  return typeof status === "string" && kFailedHealth.has(status);
}

/** The notice of a local memory that was not fully saved, or null. */
export function memoryNotice(result: unknown): string | null {
  const memory = recordField(result, "desktop_memory");
  if (memory?.status !== "FAILED") return null;
  return kMemoryFailedPrefix + (nonBlankField(memory, "message") ?? kMemoryFailedDefault);
}

/** The notice after a result that needed a change: the health verdict, else whether a proposal came. */
export function mutationNotice(result: unknown): string {
  const health = recordField(result, "desktop_health");
  const repaired = field(result, "desktop_repair_attempted") === true;
  const healthMessage = textField(health, "message") ?? "";
  let text: string;
  if (health?.status === "FAILED") {
    text = textField(recordField(result, "desktop_repair_error"), "message") ?? (repaired ? kRepairNotPassed : healthMessage);
  } else {
    text = healthMessage && repaired ? kRepairPrefix + healthMessage : healthMessage;
  }
  if (text.trim() !== "") return text;
  return textField(result, "desktop_proposal_id") ? kProposalReady : kNoProposal;
}

/** The notice of the web sources searched while coding, or null when there were none. */
export function codeWebSourcesNotice(result: unknown): { text: string; sources: unknown[] } | null {
  const sources = field(result, "code_web_sources");
  if (!Array.isArray(sources) || sources.length === 0) return null;
  const searches = searchCount(field(result, "code_web_searches")) ?? 0;
  return { text: `แหล่งข้อมูลที่ค้นระหว่างเขียนโค้ด · ${searches} ครั้ง · เก็บหลักฐานในเครื่องคุณ`, sources: [...sources] };
}
