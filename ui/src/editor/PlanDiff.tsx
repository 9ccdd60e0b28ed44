// A read-only side-by-side diff of one file, embedded by the dialogs that show proposed changes.

import { useEffect, useRef } from "react";
import { editor, languageFor, monaco } from "./monaco";

export interface PlanDiffProps {
  file: { path: string; original: string; content: string };
}

export default function PlanDiff({ file }: PlanDiffProps) {
  const host = useRef<HTMLDivElement>(null);
  const diff = useRef<monaco.editor.IStandaloneDiffEditor | null>(null);

  useEffect(() => {
    const view = editor.createDiffEditor(host.current!, {
      theme: "kovra-dark",
      automaticLayout: true,
      readOnly: true,
      originalEditable: false,
      // Apply writes spaces at the ends of lines too: the diff shows their changes.
      ignoreTrimWhitespace: false,
      renderSideBySide: true,
      useInlineViewWhenSpaceIsLimited: true,
      fontSize: 14,
      minimap: { enabled: false },
      scrollBeyondLastLine: false,
      maxComputationTime: 1500,
    });
    diff.current = view;
    return () => {
      view.setModel(null);
      view.dispose();
      diff.current = null;
    };
  }, []);

  useEffect(() => {
    const view = diff.current;
    if (!view) return;
    const language = languageFor(file.path);
    const original = editor.createModel(file.original, language);
    const modified = editor.createModel(file.content, language);
    view.setModel({ original, modified });
    return () => {
      view.setModel(null);
      original.dispose();
      modified.dispose();
    };
  }, [file.path, file.original, file.content]);

  return <div ref={host} className="plan-diff" aria-label={`Diff ข้อเสนอ ${file.path}`} />;
}
