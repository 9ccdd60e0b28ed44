// The display values of the token usage panel and its history dialog, computed from the chat
// snapshot and the connection status alone: which turn, model, provider and effort to name, and how
// numbers and durations read ("—" for anything not reported).

import type { ChatSnapshot, UsageHistoryEntry } from "../chat/chatTypes";
import type { ApiStatus } from "../connection/api";
import { generationProfiles } from "../connection/profiles";

export const kNotReported = "—";

const grouping = new Intl.NumberFormat();

export function numberText(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? grouping.format(value) : kNotReported;
}

export function durationText(ms: number | null | undefined): string {
  return typeof ms === "number" && Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : kNotReported;
}

export function modelDisplay(model: string): string {
  return model === "gpt-6.1-sol" ? "gpt-6.1-Sol" : model;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The model, provider and effort the panel names, and the finished turn they may come from. */
export function usageSubject(report: ChatSnapshot | null, status: ApiStatus | null) {
  const lastTurn: UsageHistoryEntry | null =
    report && !report.busy && report.usageHistory.length > 0
      ? report.usageHistory[report.usageHistory.length - 1]
      : null;
  const model = lastTurn?.model || status?.model || "";
  const provider =
    generationProfiles.find((profile) => profile.model === model)?.provider ?? status?.provider ?? "";
  const effort =
    report?.actualEffort ||
    lastTurn?.effort ||
    text(report?.effortResolution?.resolved_effort) ||
    (report?.effortMode === "auto" ? "auto" : "") ||
    status?.settings.effort ||
    "";
  return { lastTurn, model, provider, effort };
}

/** Input plus output when both are known. */
export function totalTokens(input: number | null | undefined, output: number | null | undefined): number | null {
  return typeof input === "number" && typeof output === "number" ? input + output : null;
}

/** The history bars' scale: the largest input or output of all rows, and at least 1. */
export function barScale(rows: readonly UsageHistoryEntry[]): number {
  return Math.max(1, ...rows.flatMap((row) => [row.inputTokens ?? 0, row.outputTokens ?? 0]));
}

export function barWidth(value: number | null, scale: number): string {
  return `${(100 * (value ?? 0)) / scale}%`;
}

export function turnStatusText(status: string): string {
  if (status === "complete") return "สำเร็จ";
  if (status === "cancelled") return "ยกเลิก";
  return "หยุด / ไม่สำเร็จ";
}

/** What a timing record of a stream holds, read defensively: the native part arrives as the service sent it. */
export function networkTiming(report: ChatSnapshot | null): Record<string, unknown> {
  const network = report?.answerTiming?.network;
  return typeof network === "object" && network !== null ? (network as Record<string, unknown>) : {};
}

export function msField(record: Record<string, unknown> | undefined, key: string): number | null {
  const value = record?.[key];
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}
