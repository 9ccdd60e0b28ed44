// Token usage of a chat turn: how each phase's usage object becomes input, output and provider-call
// figures, how they add up (one unknown part makes the total unknown, never zero), the input
// components of the answering phase and the scope observation of a repair turn.

import type {
  ChatSessionState,
  PhaseReceipt,
  RepairObservation,
  UsageComponents,
  UsageTotals,
} from "./chatTypes";
import { count, isRecord, type Rec } from "./fields";


export const notCalled: PhaseReceipt = { state: "not-called" };

/** A reported phase with the reply's usage object; anything but an object reads as empty. */
export function reported(usage: unknown): PhaseReceipt {
  return { state: "reported", receipt: isRecord(usage) ? { ...usage } : {} };
}

interface PhaseFigures {
  input: number | null;
  output: number | null;
  attempts: number | null;
}

export function phaseFigures(receipt: PhaseReceipt): PhaseFigures {
  if (receipt.state === "not-called") return { input: 0, output: 0, attempts: 0 };
  const usage = receipt.receipt;
  const incomplete = usage.usage_complete === false;
  const input = "total_input_to_llm" in usage ? usage.total_input_to_llm : usage.input_tokens;
  return {
    input: incomplete ? null : count(input),
    output: incomplete ? null : count(usage.output_tokens),
    attempts: count(usage.provider_attempts),
  };
}

/** The sum, or null when any part is unknown. */
export function sumKnown(values: (number | null)[]): number | null {
  let total = 0;
  for (const value of values) {
    if (value === null) return null;
    total += value;
  }
  return total;
}

/** Input tokens of a list of receipts (a phase may have several, as classification rounds do). */
export function phaseInput(receipts: PhaseReceipt[]): number | null {
  return sumKnown(receipts.map((receipt) => phaseFigures(receipt).input));
}

const kComponentKeys: [keyof UsageComponents, string][] = [
  ["evk", "input_tokens_evk"],
  ["shortNote", "input_tokens_short_note"],
  ["source", "input_tokens_source"],
  ["tools", "input_tokens_tool"],
  ["system", "input_tokens_system"],
  ["contract", "input_tokens_contract"],
  ["sourceReads", "source_read_requests"],
  ["documentReads", "document_read_calls"],
  ["documentBytes", "document_bytes_read"],
];

/** Keys of a repair attempt that are added to the turn's own. */
const kRepairSummedKeys = [
  "input_tokens_evk",
  "input_tokens_short_note",
  "input_tokens_source",
  "input_tokens_tool",
  "input_tokens_system",
  "input_tokens_contract",
  "source_read_requests",
  "document_tool_calls",
  "document_read_calls",
  "document_bytes_read",
];

/** The turn's usage with a repair attempt's component keys added in; a key is null unless both are numbers. */
export function withRepairSums(turn: Rec, repair: Rec): Rec {
  const merged: Rec = { ...turn };
  for (const key of kRepairSummedKeys) {
    const a = turn[key];
    const b = repair[key];
    merged[key] = typeof a === "number" && typeof b === "number" ? a + b : null;
  }
  return merged;
}

export function usageComponents(receipt: Rec | null): UsageComponents {
  const components = {} as UsageComponents;
  for (const [name, key] of kComponentKeys) components[name] = receipt ? count(receipt[key]) : null;
  return components;
}

const kObservationNumbers: [keyof RepairObservation, string][] = [
  ["files", "selected_files"],
  ["sections", "selected_sections"],
  ["sourceBytes", "source_bytes"],
  ["changes", "proposed_changes"],
  ["changedFiles", "proposed_changed_files"],
  ["replacedBytes", "replaced_bytes"],
  ["replacementBytes", "replacement_bytes"],
  ["filesOver", "files_over_previous_reference"],
  ["sectionsOver", "sections_over_previous_reference"],
  ["changesOver", "changes_over_previous_reference"],
  ["estimatedInput", "estimated_worker_input_tokens"],
  ["estimatedInputOver", "estimated_input_tokens_over_reference"],
  ["referenceInput", "reference_input_tokens"],
];

/** The `repair_activity` of a worker's usage, when it is the service's observe-only record. */
export function repairObservation(usage: Rec | null): RepairObservation | null {
  const activity = usage?.repair_activity;
  if (!isRecord(activity)) return null;
  if (activity.authority !== "KOVRA_REPAIR_OBSERVATION" || activity.policy !== "OBSERVE_ONLY") return null;
  const observation = {} as Record<string, unknown>;
  for (const [name, key] of kObservationNumbers) observation[name] = count(activity[key]);
  const actualKnown = activity.worker_receipt_available === true && usage?.usage_complete !== false;
  observation.actualInput = actualKnown ? count(activity.worker_input_tokens) : null;
  observation.actualInputOver = actualKnown ? count(activity.worker_input_tokens_over_reference) : null;
  observation.planValidated = activity.plan_validated === true;
  observation.localReport = typeof activity.local_report_path === "string" ? activity.local_report_path : null;
  return observation as unknown as RepairObservation;
}

/**
 * Totals of all receipts of a turn. `componentReceipt` is the usage object the input components are
 * read from (the worker's, with a repair attempt's added, else the question's).
 */
export function usageTotals(receipts: PhaseReceipt[], componentReceipt: Rec | null = null, observation: RepairObservation | null = null): UsageTotals {
  const figures = receipts.map(phaseFigures);
  return {
    inputTokens: sumKnown(figures.map((f) => f.input)),
    outputTokens: sumKnown(figures.map((f) => f.output)),
    providerAttempts: sumKnown(figures.map((f) => f.attempts)),
    components: usageComponents(componentReceipt),
    componentReceipt: componentReceipt ? { ...componentReceipt } : null,
    repairObservation: observation ? { ...observation } : null,
  };
}

/** The session state with the usage and effort figures of `before` (the last sent turn's) put back. */
export function withUsageOf(state: ChatSessionState, before: ChatSessionState): ChatSessionState {
  const { effortMode, effortResolution, actualEffort, classifierEffort, classifierMs, answerTiming } = before;
  const { intentClass, evk, caseGuidance } = before;
  return {
    ...state,
    ...{ effortMode, effortResolution, actualEffort, classifierEffort, classifierMs, answerTiming },
    ...{ intentClass, evk, caseGuidance },
  };
}
