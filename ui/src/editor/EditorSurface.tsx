// The code editor and the read-only diff view of the open documents. One model pair per document
// (draft and original) serves both views, so switching views creates no model and every tab keeps its
// own scroll position, cursor and folding. The diff view itself is made when it is first shown.

import { useEffect, useRef } from "react";
import { editor, KeyCode, KeyMod, languageFor, monaco, Uri } from "./monaco";
import { draftUri, kTooLargeToSave, type OpenDocument } from "./documents";

export interface EditorSurfaceProps {
  documents: readonly OpenDocument[];
  activeKey: string | null;
  mode: "edit" | "diff";
  onChange: (key: string, content: string) => void;
  onSaveUnavailable: () => void;
  visible: boolean;
}

// The model's own line ends and byte-order mark are kept, so a CRLF file is not rewritten as LF.
function modelText(model: monaco.editor.ITextModel): string {
  return model.getValue(editor.EndOfLinePreference.TextDefined, true);
}

interface ModelPair {
  draft: monaco.editor.ITextModel;
  original: monaco.editor.ITextModel;
  listener: monaco.IDisposable;
  path: string;
  viewState: monaco.editor.ICodeEditorViewState | null;
}

const commonOptions = {
  theme: "kovra-dark",
  automaticLayout: true,
  fontSize: 14,
  fontFamily: "Consolas, Cascadia Code, monospace",
  minimap: { enabled: false },
  scrollBeyondLastLine: false,
  padding: { top: 15 },
  renderWhitespace: "selection" as const,
  // Enter always breaks the line; Tab takes a suggestion. A name typed on a line of its own (a word
  // the file has a longer word for) must not be completed and joined to the next line by Enter.
  acceptSuggestionOnEnter: "off" as const,
};

const diffOptions = {
  ...commonOptions,
  readOnly: true,
  originalEditable: false,
  renderSideBySide: true,
  useInlineViewWhenSpaceIsLimited: true,
  maxComputationTime: 1500,
};

export default function EditorSurface(props: EditorSurfaceProps) {
  const { documents, activeKey, mode, visible } = props;
  const editorHost = useRef<HTMLDivElement>(null);
  const diffHost = useRef<HTMLDivElement>(null);
  const codeEditor = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const diffEditor = useRef<monaco.editor.IStandaloneDiffEditor | null>(null);
  const pairs = useRef(new Map<string, ModelPair>());
  const shownKey = useRef<string | null>(null);
  const diffKey = useRef<string | null>(null);
  const shownReadOnly = useRef(false);
  // The callbacks change with every render of the frame; the editor keeps calling the latest ones.
  const onChange = useRef(props.onChange);
  const onSave = useRef(props.onSaveUnavailable);
  onChange.current = props.onChange;
  onSave.current = props.onSaveUnavailable;

  useEffect(() => {
    const code = editor.create(editorHost.current!, { ...commonOptions, ariaLabel: "แก้ไขร่างไฟล์" });
    const action = code.addAction({
      id: "kovra-draft-save",
      label: "Save",
      keybindings: [KeyMod.CtrlCmd | KeyCode.KeyS],
      run: () => onSave.current(),
    });
    codeEditor.current = code;
    const owned = pairs.current;
    return () => {
      action.dispose();
      const diff = diffEditor.current;
      diff?.setModel(null);
      code.setModel(null);
      diff?.dispose();
      code.dispose();
      for (const pair of owned.values()) {
        pair.listener.dispose();
        pair.draft.dispose();
        pair.original.dispose();
      }
      owned.clear();
      codeEditor.current = null;
      diffEditor.current = null;
      shownKey.current = null;
      diffKey.current = null;
      shownReadOnly.current = false;
    };
  }, []);

  useEffect(() => {
    const code = codeEditor.current;
    if (!code) return;
    // The diff view holds two more editors: it is made the first time it is shown.
    if (mode === "diff" && !diffEditor.current) diffEditor.current = editor.createDiffEditor(diffHost.current!, diffOptions);
    const diff = diffEditor.current;
    const owned = pairs.current;
    for (const document of documents) {
      let pair = owned.get(document.key);
      if (pair) {
        if (modelText(pair.draft) !== document.content) pair.draft.setValue(document.content);
      } else {
        const language = languageFor(document.path);
        const uri = draftUri(document.projectId, document.path);
        const draft = editor.createModel(document.content, language, Uri.parse(uri));
        const original = editor.createModel(document.original, language, Uri.parse(`${uri}?original`));
        const key = document.key;
        const listener = draft.onDidChangeContent(() => onChange.current(key, modelText(draft)));
        pair = { draft, original, listener, path: document.path, viewState: null };
        owned.set(key, pair);
      }
      if (modelText(pair.original) !== document.original) pair.original.setValue(document.original);
    }

    if (shownKey.current !== activeKey) {
      const previous = shownKey.current ? owned.get(shownKey.current) : undefined;
      if (previous) previous.viewState = code.saveViewState();
      const next = activeKey ? owned.get(activeKey) : undefined;
      if (next) {
        code.setModel(next.draft);
        code.updateOptions({ ariaLabel: `แก้ไขร่าง ${next.path}` });
        if (next.viewState) code.restoreViewState(next.viewState);
      }
      shownKey.current = activeKey;
    }
    const active = activeKey ? owned.get(activeKey) : undefined;
    // A file too large to save is shown read-only, so no edit is made that could never be saved.
    const readOnly = documents.some((document) => document.key === activeKey && document.tooLargeToSave === true);
    if (readOnly !== shownReadOnly.current) {
      code.updateOptions({ readOnly, readOnlyMessage: { value: kTooLargeToSave } });
      shownReadOnly.current = readOnly;
    }
    if (active) {
      if (diff && diffKey.current !== activeKey) {
        diff.setModel({ original: active.original, modified: active.draft });
        diffKey.current = activeKey;
      }
    } else {
      diff?.setModel(null);
      code.setModel(null);
      shownKey.current = null;
      diffKey.current = null;
    }

    const wanted = new Set(documents.map((document) => document.key));
    for (const [key, pair] of owned) {
      if (wanted.has(key)) continue;
      pair.listener.dispose();
      pair.draft.dispose();
      pair.original.dispose();
      owned.delete(key);
    }
  }, [documents, activeKey, mode]);

  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => {
      codeEditor.current?.layout();
      diffEditor.current?.layout();
      if (mode === "edit") codeEditor.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible, mode, activeKey]);

  const activeTooLarge = documents.some((document) => document.key === activeKey && document.tooLargeToSave === true);
  return (
    <div className="editor-surface" style={{ display: visible ? undefined : "none" }}>
      {activeTooLarge && mode === "edit" && (
        <p className="editor-readonly-note" role="note">
          {kTooLargeToSave}
        </p>
      )}
      <div ref={editorHost} className="editor-host" style={{ display: mode === "edit" ? undefined : "none" }} />
      <div ref={diffHost} className="diff-host" style={{ display: mode === "diff" ? undefined : "none" }} />
    </div>
  );
}
