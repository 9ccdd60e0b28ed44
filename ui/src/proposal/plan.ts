// The two service-bound calls behind a proposal's review: turning the proposal into an apply plan,
// and applying that plan. The native side asks the Kovra service, checks every record and writes the
// files; the page only shows the plan and relays the apply's status messages.

import { serviceCall } from "../bridge";

// While the project's program runs (a Build, a Test, a Run, a site served), Apply waits until it ends
// or is stopped; the plan and its diff only read and stay open to look at.
export const kApplyAfterRun = "กำลังรันโปรแกรม · Apply ได้เมื่อโปรแกรมจบหรือกด Stop ใน Terminal / Output";

export interface PlanFile {
  path: string;
  original: string;
  content: string;
  originalHash: string | null;
  contentHash: string;
}

export interface Plan {
  /** Empty or absent for a plan that may only be looked at. */
  planId?: string | null;
  proposalId: string;
  projectId: string;
  issueId: string;
  operation: string;
  manifestHash: string;
  writable: boolean;
  files: PlanFile[];
}

/** A source the check could not be sent, why, and whether Build, Test and Run take it all the same. */
export interface UncheckedSource {
  path?: string;
  kind?: "file" | "folder";
  reason?:
    | "too_large"
    | "not_utf8"
    | "link_outside"
    | "link_nowhere"
    | "link_passed_over"
    | "name"
    | "reserved_name"
    | "mount";
  built?: boolean;
}

/** The source-check record of an apply reply or of `check_saved_project`. */
export interface SourceCheck {
  status?: string;
  diagnostics?: { path?: string; line?: number | null; column?: number | null; message?: string }[];
  message?: string;
  /**
   * The project's sources, and folders that may hold sources, that the check could not be sent: the
   * verdict does not speak of them.
   */
  unchecked_files?: UncheckedSource[];
  draft_storage?: { status?: string; path?: string };
}

export interface ApplyResult {
  status: string;
  projectId: string;
  issueId: string;
  /** The paths written. */
  files: string[];
  sourceCheck?: SourceCheck | null;
  memoryStatus?: string | null;
  memoryError?: string | null;
}

/** A status message on the apply call's channel. */
export interface ApplyStatus {
  stage: string;
  message: string;
}

export const kPlanMismatch = "ผลตรวจแผนไม่ตรงกับโปรเจกต์หรือข้อเสนอ";

export function preparePlan(proposalId: string, signal?: AbortSignal): Promise<Plan> {
  return serviceCall<Plan>("prepare_mutation_plan", { proposalId }, { signal, dropResultAfterAbort: true });
}

/** Resolves to the apply result even when the signal fired meanwhile: its status tells what was written. */
export function applyPlan(planId: string, signal: AbortSignal | undefined, onStatus: (message: string) => void) {
  return serviceCall<ApplyResult, ApplyStatus>(
    "apply_mutation_plan",
    { planId },
    {
      signal,
      dropResultAfterAbort: false,
      onMessage: (message) => {
        if (typeof message?.message === "string") onStatus(message.message);
      },
    },
  );
}

/**
 * The plan when it belongs to the proposal and project asked about, lists at least one file and, when
 * writable, names the plan to apply; otherwise an error with `kPlanMismatch`.
 */
export function checkedPlan(plan: unknown, proposalId: string, projectId: string): Plan {
  const p = plan as Partial<Plan> | null;
  const bound =
    typeof p === "object" &&
    p !== null &&
    p.proposalId === proposalId &&
    p.projectId === projectId &&
    Array.isArray(p.files) &&
    p.files.length > 0 &&
    (!p.writable || (typeof p.planId === "string" && p.planId !== ""));
  if (!bound) throw new Error(kPlanMismatch);
  return p as Plan;
}
