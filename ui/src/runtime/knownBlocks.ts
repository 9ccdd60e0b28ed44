// What the panel itself learned about the saved files that the service's decision may not know: a
// step whose start the desktop refused, or whose tools or dependencies a check found not ready. While
// the files stay the same, a decision that still offers such a step does not get to call the project
// ready: the status names the step and the reason instead. A block belongs to the files it was found
// on, and ends when the step starts, or, for a tool check, when a later check finds the tools ready.

import { kStepLabels } from "./runtimeTexts";
import { kSteps, type RunAction, type RuntimeDecision, type StepName } from "./runtimeTypes";

export interface KnownBlock {
  fingerprint: string;
  reason: string;
  /** Found by a requirement check (a later check that finds the tools ready ends it). */
  fromCheck: boolean;
}

export type KnownBlocks = Partial<Record<StepName, KnownBlock>>;

/** The steps a press of `action` depends on: every step for a pipeline, else the action itself. */
export function stepsOf(action: RunAction, pipeline: boolean): readonly StepName[] {
  return pipeline ? kSteps : [action];
}

export function block(blocks: KnownBlocks, steps: readonly StepName[], found: KnownBlock) {
  for (const step of steps) blocks[step] = found;
}

/** Ends the blocks of `steps`; with `onlyChecks`, only those a requirement check found. */
export function unblock(blocks: KnownBlocks, steps: readonly StepName[], onlyChecks = false) {
  for (const step of steps) if (!onlyChecks || blocks[step]?.fromCheck) delete blocks[step];
}

/**
 * Ends the blocks of steps the desktop refused at their start (not those a requirement check found)
 * and gives the reasons they held.
 */
export function endStartRefusals(blocks: KnownBlocks): string[] {
  const reasons: string[] = [];
  for (const step of kSteps) {
    const known = blocks[step];
    if (!known || known.fromCheck) continue;
    if (!reasons.includes(known.reason)) reasons.push(known.reason);
    delete blocks[step];
  }
  return reasons;
}

/** What a requirement check for `steps` on the files `fingerprint` says of them. */
export function recordCheck(
  blocks: KnownBlocks,
  steps: readonly StepName[],
  fingerprint: string,
  ready: boolean,
  reason: string,
) {
  if (ready) unblock(blocks, steps, true);
  else block(blocks, steps, { fingerprint, reason, fromCheck: true });
}

/**
 * The status for a decision on the files `fingerprint` when a step it offers is known not to start
 * there: "<steps> ยังเริ่มไม่ได้ · <reason>", one such part per reason; a reason the error line
 * (`errorShown`) already says is pointed to rather than said twice. Null when nothing offered is
 * blocked (the decision's own message stands).
 */
export function blockedStatus(
  blocks: KnownBlocks,
  fingerprint: string,
  decision: RuntimeDecision,
  errorShown = "",
): string | null {
  const byReason = new Map<string, StepName[]>();
  for (const step of kSteps) {
    const known = blocks[step];
    if (!known || known.fingerprint !== fingerprint || decision.actions?.[step] !== true) continue;
    byReason.set(known.reason, [...(byReason.get(known.reason) ?? []), step]);
  }
  if (byReason.size === 0) return null;
  return [...byReason]
    .map(([reason, steps]) => {
      const names = steps.map((step) => kStepLabels[step]).join("/");
      const said = reason !== "" && errorShown.includes(reason);
      return said ? `${names} ยังเริ่มไม่ได้ตามสาเหตุด้านล่าง` : `${names} ยังเริ่มไม่ได้ · ${reason}`;
    })
    .join(" · ");
}
