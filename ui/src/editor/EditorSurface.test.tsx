// @vitest-environment jsdom
// The surface's bookkeeping over a recording stand-in for the editor library: which models exist for
// which documents, what each view shows, and that everything is released again.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { documentKey, type OpenDocument } from "./documents";

interface FakeModel {
  uri: string;
  language: string;
  value: string;
  disposed: boolean;
  listeners: Set<() => void>;
  getValue(): string;
  setValue(value: string): void;
  onDidChangeContent(fn: () => void): { dispose(): void };
  dispose(): void;
}

const fake = vi.hoisted(() => ({
  models: [] as FakeModel[],
  code: null as null | Record<string, any>,
  diff: null as null | Record<string, any>,
}));

vi.mock("./monaco", async () => {
  const { languageFor } = await import("./documents");
  const makeModel = (value: string, language: string, uri?: { text: string }): FakeModel => {
    const model: FakeModel = {
      uri: uri?.text ?? "",
      language,
      value,
      disposed: false,
      listeners: new Set(),
      getValue: () => model.value,
      setValue(next) {
        model.value = next;
        model.listeners.forEach((fn) => fn());
      },
      onDidChangeContent(fn) {
        model.listeners.add(fn);
        return { dispose: () => model.listeners.delete(fn) };
      },
      dispose() {
        model.disposed = true;
      },
    };
    fake.models.push(model);
    return model;
  };
  const editor = {
    EndOfLinePreference: { TextDefined: 0 },
    createModel: makeModel,
    create: (_host: HTMLElement, options: Record<string, unknown>) => {
      const code: Record<string, any> = {
        options: { ...options },
        model: null,
        actions: [],
        restored: [],
        disposed: false,
        setModel: (model: FakeModel | null) => (code.model = model),
        saveViewState: () => ({ of: code.model?.uri }),
        restoreViewState: (state: unknown) => code.restored.push(state),
        updateOptions: (next: Record<string, unknown>) => Object.assign(code.options, next),
        addAction: (action: Record<string, unknown>) => {
          const entry = { ...action, disposed: false };
          code.actions.push(entry);
          return { dispose: () => (entry.disposed = true) };
        },
        layout: () => {},
        focus: () => {},
        dispose: () => (code.disposed = true),
      };
      fake.code = code;
      return code;
    },
    createDiffEditor: (_host: HTMLElement, options: Record<string, unknown>) => {
      const diff: Record<string, any> = {
        options,
        model: null,
        disposed: false,
        setModel: (model: unknown) => (diff.model = model),
        layout: () => {},
        dispose: () => (diff.disposed = true),
      };
      fake.diff = diff;
      return diff;
    },
  };
  return {
    editor,
    languageFor,
    monaco: {},
    KeyMod: { CtrlCmd: 2048 },
    KeyCode: { KeyS: 49 },
    Uri: { parse: (text: string) => ({ text }) },
  };
});

const { default: EditorSurface } = await import("./EditorSurface");

function doc(path: string, content: string, original = content): OpenDocument {
  return { key: documentKey("project-1", path), projectId: "project-1", path, content, original, contentHash: "sha256:x" };
}

const live = () => fake.models.filter((model) => !model.disposed);
const byUri = (uri: string) => fake.models.find((model) => model.uri === uri)!;

beforeEach(() => {
  fake.models = [];
  fake.code = null;
  fake.diff = null;
});
afterEach(() => cleanup());

describe("EditorSurface", () => {
  it("shows a file too large to save read-only with a line that says so, and other files editable", () => {
    const props = { mode: "edit" as const, onChange: () => {}, onSaveUnavailable: () => {}, visible: true };
    const big = { ...doc("big.log", "x"), tooLargeToSave: true };
    const small = doc("small.py", "y");
    const view = render(<EditorSurface {...props} documents={[big, small]} activeKey={big.key} />);
    const line = "ไฟล์นี้ใหญ่เกิน 1,500,000 bytes ที่ Save รองรับ จึงเปิดแบบอ่านอย่างเดียว แก้และบันทึกใน Editor นี้ไม่ได้";
    expect(fake.code!.options.readOnly).toBe(true);
    expect(fake.code!.options.readOnlyMessage).toEqual({ value: line });
    expect(view.getByRole("note").textContent).toBe(line);

    view.rerender(<EditorSurface {...props} documents={[big, small]} activeKey={small.key} />);
    expect(fake.code!.options.readOnly).toBe(false);
    expect(view.queryByRole("note")).toBeNull();
  });

  it("keeps one model pair per document and shows the active one in both views", () => {
    const onChange = vi.fn();
    const a = doc("src/a.py", "draft a", "disk a");
    const b = doc("my dir/b#1.toml", "b");
    const props = { mode: "edit" as const, onChange, onSaveUnavailable: () => {}, visible: true };
    const view = render(<EditorSurface {...props} documents={[a, b]} activeKey={a.key} />);

    const draftA = byUri("kovra-draft://local/project-1/src/a.py");
    const originalA = byUri("kovra-draft://local/project-1/src/a.py?original");
    expect([draftA.value, draftA.language, originalA.value]).toEqual(["draft a", "python", "disk a"]);
    expect(byUri("kovra-draft://local/project-1/my%20dir/b%231.toml").language).toBe("toml");
    expect(fake.code!.model).toBe(draftA);
    expect(fake.code!.options.ariaLabel).toBe("แก้ไขร่าง src/a.py");
    // The diff view is made when it is first shown, over the same models.
    expect(fake.diff).toBeNull();
    view.rerender(<EditorSurface {...props} mode="diff" documents={[a, b]} activeKey={a.key} />);
    expect(fake.diff!.model).toEqual({ original: originalA, modified: draftA });
    expect(fake.diff!.options).toMatchObject({ readOnly: true, originalEditable: false, maxComputationTime: 1500 });
    const diffView = fake.diff;
    view.rerender(<EditorSurface {...props} documents={[a, b]} activeKey={a.key} />);

    act(() => draftA.setValue("typed"));
    expect(onChange).toHaveBeenLastCalledWith(a.key, "typed");

    // Switching away keeps a's view state; coming back restores it. Nothing new is created.
    const created = fake.models.length;
    view.rerender(<EditorSurface {...props} documents={[a, b]} activeKey={b.key} />);
    view.rerender(<EditorSurface {...props} documents={[a, b]} activeKey={a.key} />);
    expect(fake.models.length).toBe(created);
    expect(fake.code!.restored).toEqual([{ of: "kovra-draft://local/project-1/src/a.py" }]);
    expect(fake.diff).toBe(diffView);

    // A closed document's pair is released and its edits no longer reported.
    view.rerender(<EditorSurface {...props} documents={[a]} activeKey={a.key} />);
    expect(live().map((model) => model.uri)).toEqual([draftA.uri, originalA.uri]);

    // A new original (after a save) reaches the original model without touching the draft.
    view.rerender(<EditorSurface {...props} documents={[{ ...a, content: "typed", original: "saved" }]} activeKey={a.key} />);
    expect([draftA.value, originalA.value]).toEqual(["typed", "saved"]);
  });

  it("binds Ctrl/Cmd+S to the save of the active document and releases everything when it goes away", () => {
    const save = vi.fn();
    const a = doc("a.txt", "a");
    const view = render(
      <EditorSurface documents={[a]} activeKey={a.key} mode="diff" onChange={() => {}} onSaveUnavailable={save} visible />,
    );
    const action = fake.code!.actions[0];
    expect([action.id, action.label, action.keybindings]).toEqual(["kovra-draft-save", "Save", [2048 | 49]]);
    action.run();
    expect(save).toHaveBeenCalledTimes(1);

    view.unmount();
    expect(action.disposed).toBe(true);
    expect([fake.code!.disposed, fake.diff!.disposed]).toEqual([true, true]);
    expect(live()).toEqual([]);
  });
});
