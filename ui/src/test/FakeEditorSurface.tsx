// Replaces the Monaco surface in component tests (jsdom has no layout for it): a plain text field per
// active document that reports edits the way the real surface does.
import type { EditorSurfaceProps } from "../editor/EditorSurface";

export default function FakeEditorSurface({ documents, activeKey, onChange, visible }: EditorSurfaceProps) {
  const active = documents.find((document) => document.key === activeKey);
  if (!visible || !active) return null;
  return (
    <textarea
      aria-label={`แก้ไขร่าง ${active.path}`}
      value={active.content}
      onChange={(event) => onChange(active.key, event.target.value)}
    />
  );
}
