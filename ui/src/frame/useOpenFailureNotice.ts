// A file the editor could not open stays named in the notice line only while that still holds: once
// the file changed on disk and now reads (saved as UTF-8 elsewhere, say), once it has left the
// project, or once another project is open, the notice goes by itself. The project's summary tells
// when to look again: the runtime panel's watch hands the frame a new one whenever a file changes.

import { useEffect, useRef, type Dispatch, type SetStateAction } from "react";
import { readProjectFile } from "../bridge";
import type { ProjectSummary } from "./projectSummary";

interface OpenFailure {
  projectId: string;
  path: string;
  /** The error notice it set, so that no later notice is taken for it. */
  notice: string;
  /** The file's entry in the summary when the open failed; null when the summary did not list it. */
  stamp: string | null;
}

/** The file's entry as the scan listed it (size and time of change), or null when it is not listed. */
function fileStamp(project: ProjectSummary | null, path: string): string | null {
  const entry = project?.files.find((file) => file.path === path);
  return entry ? JSON.stringify(entry) : null;
}

export function useOpenFailureNotice(
  project: ProjectSummary | null,
  errorNotice: string,
  setErrorNotice: Dispatch<SetStateAction<string>>,
  failureText: (failure: unknown) => string,
) {
  const held = useRef<OpenFailure | null>(null);
  const latest = useRef({ project, failureText });
  latest.current = { project, failureText };

  // Another notice took its place: the failure is no longer on screen to be taken back.
  useEffect(() => {
    if (held.current && held.current.notice !== errorNotice) held.current = null;
  }, [errorNotice]);

  useEffect(() => {
    const failure = held.current;
    if (!failure) return;
    const withdraw = (replacement: string) => {
      const shown = failure.notice;
      setErrorNotice((current) => (current === shown ? replacement : current));
    };
    if (!project || project.id !== failure.projectId) {
      held.current = null;
      withdraw("");
      return;
    }
    const stamp = fileStamp(project, failure.path);
    if (stamp === null) {
      held.current = null;
      withdraw("");
      return;
    }
    if (stamp === failure.stamp) return;
    failure.stamp = stamp;
    // The file changed: read it again to know whether the failure still holds; it is not opened.
    readProjectFile(failure.projectId, failure.path).then(
      () => {
        if (held.current !== failure) return;
        held.current = null;
        withdraw("");
      },
      (error: unknown) => {
        if (held.current !== failure) return;
        const notice = `เปิด ${failure.path} ไม่ได้: ${latest.current.failureText(error)}`;
        withdraw(notice);
        failure.notice = notice;
      },
    );
  }, [project, setErrorNotice]);

  /** Notes the notice that an open of `path` failed with, and sets it. */
  return (projectId: string, path: string, failure: unknown) => {
    const notice = `เปิด ${path} ไม่ได้: ${latest.current.failureText(failure)}`;
    held.current = { projectId, path, notice, stamp: fileStamp(latest.current.project, path) };
    setErrorNotice(notice);
  };
}
