// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { AttachedOutputDialog } from "./AttachedOutputDialog";
import { EntryExtras } from "./EntryExtras";

vi.mock("../editor/PlanDiff", () => ({
  default: ({ file }: { file: { path: string; original: string; content: string } }) => (
    <pre aria-label="diff">{`${file.path}: ${file.original} -> ${file.content}`}</pre>
  ),
}));

const kPatch = {
  id: "out-1",
  namespace: "chat",
  name: "notes.md",
  original: "old",
  content: "new",
  originalHash: "sha256:a",
  contentHash: "sha256:b",
};

beforeEach(() => bridge.reset());
afterEach(() => cleanup());

it("shows the diff of the output and hands the saved path on", async () => {
  bridge.handlers.inspect_attached_output = () => kPatch;
  bridge.handlers.save_attached_output = () => ({ status: "SAVED", path: "/home/u/notes-1.md" });
  const onSaved = vi.fn();
  render(<AttachedOutputDialog id="out-1" onClose={() => {}} onSaved={onSaved} />);
  expect(screen.getByText("Save As")).toHaveProperty("disabled", true);
  await waitFor(() => expect(screen.getByLabelText("diff").textContent).toBe("notes.md: old -> new"));
  expect(screen.getByRole("heading").textContent).toBe("ผลแก้ไขไฟล์แนบ · notes.md");
  fireEvent.click(screen.getByText("Save As"));
  await waitFor(() => expect(onSaved).toHaveBeenCalledWith("/home/u/notes-1.md"));
  expect(bridge.commands("save_attached_output")).toEqual([{ id: "out-1" }]);
});

it("keeps the dialog open with the failure when Save As fails or is cancelled", async () => {
  bridge.handlers.inspect_attached_output = () => kPatch;
  bridge.handlers.save_attached_output = () => ({ status: "CANCELLED" });
  const onSaved = vi.fn();
  render(<AttachedOutputDialog id="out-1" onClose={() => {}} onSaved={onSaved} />);
  await waitFor(() => expect(screen.getByText("Save As")).toHaveProperty("disabled", false));
  fireEvent.click(screen.getByText("Save As"));
  await waitFor(() => expect(screen.getByText("Save As")).toHaveProperty("disabled", false));
  bridge.handlers.save_attached_output = () => {
    throw "ไฟล์นี้มีอยู่แล้ว เลือกชื่อใหม่เพื่อไม่ทับต้นฉบับ";
  };
  fireEvent.click(screen.getByText("Save As"));
  await waitFor(() =>
    expect(screen.getByRole("alert").textContent).toBe("ไฟล์นี้มีอยู่แล้ว เลือกชื่อใหม่เพื่อไม่ทับต้นฉบับ"),
  );
  expect(onSaved).not.toHaveBeenCalled();
});

it("shows an inspect failure as text", async () => {
  bridge.handlers.inspect_attached_output = () => {
    throw "ผลลัพธ์เป็นของแชทอื่นหรือถูกนำออก";
  };
  render(<AttachedOutputDialog id="out-1" onClose={() => {}} onSaved={() => {}} />);
  await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("ผลลัพธ์เป็นของแชทอื่นหรือถูกนำออก"));
  expect(screen.getByText("Save As")).toHaveProperty("disabled", true);
});

it("links only https sources and opens them through the native side", async () => {
  bridge.handlers.open_web_reference = () => null;
  render(
    <EntryExtras
      attachments={["notes.md"]}
      webSources={[
        { url: "https://docs.example.org/a", title: "Docs", kind: "SEARCH_EXCERPT", reference_id: "r1", fragment_id: "f1" },
        { url: "https://example.org/page", title: "", kind: "PAGE_READ", reference_id: "r2", fragment_id: "f2" },
        { url: "http://plain.example.org/", title: "Plain", kind: "PAGE_READ" },
        { url: "javascript:alert(1)", title: "Script", kind: "PAGE_READ" },
      ]}
      fileOutputId={null}
      outputDisabled={false}
      onOpenOutput={() => {}}
      onError={() => {}}
    />,
  );
  const links = screen.getAllByRole("link");
  expect(links.map((link) => link.textContent)).toEqual(["Docs · ผลค้น", "https://example.org/page · อ่านหน้าเว็บ"]);
  expect(links[0].getAttribute("rel")).toBe("noopener noreferrer");
  fireEvent.click(links[0]);
  expect(bridge.commands("open_web_reference")).toEqual([{ referenceId: "r1", fragmentId: "f1" }]);
  expect(screen.getByText("📎 notes.md")).toBeTruthy();
});
