// The project the native side answers open, import and rescan with. Replies are checked before use:
// one that is not a summary (an empty answer, say) leaves the current project as it is.

export interface ProjectSummary {
  id: string;
  name: string;
  root: string;
  files: { path: string }[];
  scanLimited: boolean;
}

export function isProjectSummary(value: unknown): value is ProjectSummary {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === "string" && Array.isArray(v.files);
}
