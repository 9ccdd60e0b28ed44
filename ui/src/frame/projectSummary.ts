// The project the native side answers open, import and rescan with. Replies are checked before use:
// one that is not a summary (an empty answer, say) leaves the current project as it is.

import type { UncheckedSource } from "../proposal/plan";

export interface ProjectSummary {
  id: string;
  name: string;
  root: string;
  files: { path: string }[];
  scanLimited: boolean;
  /** What the scan of an open or rescan could not send to a source check; absent in other replies. */
  uncheckedFiles?: UncheckedSource[];
  /** Why no step of the project may start where it lies (a folder above it that another user may
   * change), from an open, an import or a rescan; null or absent when steps may start. */
  stepsRefused?: string | null;
}

export function isProjectSummary(value: unknown): value is ProjectSummary {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === "string" && Array.isArray(v.files);
}
