// The panel's watch over the open project's files: every 2 seconds and whenever the window regains
// focus, a rescan (one at a time) that reports a summary describing other files than the last one
// known, or the same files with another list of what a source check could not be sent (a link or a
// folder moved out, which no file's entry shows) or another word on whether steps may start where the
// project lies (a folder above it closed to others since). The caller decides when a rescan may run
// and what a change or a failure means.

import { useEffect, useRef } from "react";
import { invoke, isDesktop } from "../bridge";
import { projectFingerprint } from "../frame/applyRefresh";
import { isProjectSummary, type ProjectSummary } from "../frame/projectSummary";

export interface ProjectWatch {
  /** The project whose files are watched, or null to skip this round. */
  watchedProject: () => ProjectSummary | null;
  /** False while a rescan must not run (a run of the panel, work elsewhere in the window). */
  mayRescan: () => boolean;
  /** True while a rescan's answer for project `id` is still wanted. */
  stillWanted: (id: string) => boolean;
  onChanged: (summary: ProjectSummary) => void;
  /** The same files, and another list of what a source check could not be sent, or another word on
   * whether steps may start where the project lies. */
  onUncheckedChanged: (summary: ProjectSummary) => void;
  onFailed: () => void;
}

export function useProjectWatch(watch: ProjectWatch) {
  const latest = useRef(watch);
  latest.current = watch;
  const pending = useRef(false);
  useEffect(() => {
    if (!isDesktop) return;
    const look = () => {
      const w = latest.current;
      const id = w.watchedProject()?.id;
      if (!id || !w.mayRescan() || pending.current) return;
      pending.current = true;
      invoke<unknown>("rescan_project")
        .then((summary) => {
          const known = latest.current.watchedProject();
          if (!latest.current.stillWanted(id) || !isProjectSummary(summary) || summary.id !== id) return;
          if (known && projectFingerprint(summary) === projectFingerprint(known)) {
            const unchecked = (listed: ProjectSummary) =>
              JSON.stringify([listed.uncheckedFiles ?? null, listed.stepsRefused ?? null]);
            if (unchecked(summary) !== unchecked(known)) latest.current.onUncheckedChanged(summary);
            return;
          }
          latest.current.onChanged(summary);
        })
        .catch(() => latest.current.onFailed())
        .finally(() => (pending.current = false));
    };
    const timer = setInterval(look, 2000);
    window.addEventListener("focus", look);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", look);
    };
  }, []);
}
