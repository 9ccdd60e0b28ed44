// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AttachmentBar } from "./AttachmentBar";
import { browserFilesRefusal, kTooManyFiles, type ChatEvidenceUpdate } from "./evidence";
import { useChatEvidence, type EvidenceForSend } from "./useChatEvidence";

const kScope = "project-1";

function update(paths: string[], scope = kScope, id = "set-1"): ChatEvidenceUpdate {
  return {
    id,
    projectId: scope,
    evidence: {
      items: paths.map((path) => ({
        path,
        contentHash: `sha256:${path}`,
        mimeType: path.endsWith(".png") ? "image/png" : "text/plain",
        bytes: 2048,
        previewUrl: path.endsWith(".png") ? "data:image/png;base64,AA==" : null,
      })),
    },
  };
}

let sent: { fields: EvidenceForSend; settle: (ok: boolean) => void } | null = null;

function Harness({ projectOpen = true, blocked = false }: { projectOpen?: boolean; blocked?: boolean }) {
  const evidence = useChatEvidence({
    scopeId: kScope,
    projectOpen,
    blocked,
    setError: (text) => {
      const line = document.getElementById("error-line");
      if (line) line.textContent = text;
    },
    describe: (failure) => (failure instanceof Error ? failure.message : String(failure)),
  });
  return (
    <div>
      <p id="error-line" />
      <button type="button" onClick={() => void evidence.pick()}>
        pick
      </button>
      <button type="button" onClick={() => (sent = evidence.forSend())}>
        send
      </button>
      <input
        type="file"
        aria-label="files"
        multiple
        onChange={(event) => void evidence.attachFiles(Array.from(event.target.files ?? []))}
      />
      <AttachmentBar evidence={evidence} blocked={blocked} />
    </div>
  );
}

const errorLine = () => document.getElementById("error-line")!.textContent;
const chips = () => Array.from(document.querySelectorAll(".attachment-name")).map((chip) => chip.textContent);

function fakeFiles(sizes: number[]): File[] {
  return sizes.map((size, index) => new File([new Uint8Array(size)], `f${index}.png`, { type: "image/png" }));
}

beforeEach(() => {
  bridge.reset();
  sent = null;
});
afterEach(() => cleanup());

// A file over the limit is named, with its size, the limit and what to do.
const tooLarge = (name: string, size: string) =>
  `ไฟล์แนบเกินขนาด ไม่มีข้อมูลถูกตัด: ${name} มี ${size} bytes เกินเพดาน 750,000 bytes · เลือกไฟล์ที่ไม่เกิน 750,000 bytes หรือแบ่งเนื้อหาเป็นไฟล์ที่เล็กลง`;

describe("browser files", () => {
  it.each([
    { sizes: [750_000, 750_000, 750_000, 750_000], refusal: null },
    { sizes: [1, 1, 1, 1, 1], refusal: kTooManyFiles },
    { sizes: [750_001], refusal: tooLarge("f0.png", "750,001") },
  ])("limits $sizes to $refusal before reading", ({ sizes, refusal }) => {
    expect(browserFilesRefusal(sizes.map((size, index) => ({ name: `f${index}.png`, size })))).toBe(refusal);
  });

  it.each([
    { name: "files within the limits go to the native side whole", sizes: [3, 0, 17, 5], refusal: null },
    { name: "a fifth file is refused", sizes: [1, 1, 1, 1, 1], refusal: kTooManyFiles },
    { name: "a file of 750,001 bytes is refused", sizes: [10, 750_001], refusal: tooLarge("f1.png", "750,001") },
  ])("$name", async ({ sizes, refusal }) => {
    bridge.handlers.attach_chat_buffers = ({ files }) =>
      update((files as { name: string }[]).map((file) => file.name));
    render(<Harness />);
    fireEvent.change(screen.getByLabelText("files"), { target: { files: fakeFiles(sizes) } });
    if (refusal) {
      await waitFor(() => expect(errorLine()).toBe(refusal));
      expect(bridge.commands("attach_chat_buffers")).toEqual([]);
      return;
    }
    await waitFor(() => expect(chips()).toHaveLength(4));
    const [call] = bridge.commands("attach_chat_buffers") as { files: { name: string; data: number[] }[] }[];
    expect(call.files.map((file) => [file.name, file.data.length])).toEqual(
      sizes.map((size, index) => [`f${index}.png`, size]),
    );
  });

  it("shows the native side's refusal and keeps the previous set", async () => {
    bridge.handlers.pick_chat_evidence = () => update(["notes.md"]);
    bridge.handlers.attach_chat_buffers = () => {
      throw "Evidence ซ้ำ";
    };
    render(<Harness />);
    fireEvent.click(screen.getByText("pick"));
    await waitFor(() => expect(chips()).toEqual(["notes.md"]));
    fireEvent.change(screen.getByLabelText("files"), { target: { files: fakeFiles([3]) } });
    await waitFor(() => expect(errorLine()).toBe("Evidence ซ้ำ"));
    expect(chips()).toEqual(["notes.md"]);
  });
});

it("picks, ignores a reply for another scope, and removing the last item hides the chips", async () => {
  bridge.handlers.pick_chat_evidence = () => update(["notes.md", "shot.png"]);
  render(<Harness />);
  fireEvent.click(screen.getByText("pick"));
  await waitFor(() => expect(chips()).toEqual(["notes.md", "shot.png"]));
  expect(screen.getByAltText("shot.png").getAttribute("src")).toBe("data:image/png;base64,AA==");
  expect(screen.getAllByText("2.0 KB")).toHaveLength(2);

  bridge.handlers.pick_chat_evidence = () => update(["other.md"], "project-2");
  fireEvent.click(screen.getByText("pick"));
  await waitFor(() => expect(bridge.commands("pick_chat_evidence")).toHaveLength(2));
  expect(chips()).toEqual(["notes.md", "shot.png"]);

  bridge.handlers.remove_chat_evidence = ({ path }) => (path === "notes.md" ? update(["shot.png"], kScope, "set-2") : null);
  fireEvent.click(screen.getByLabelText("เอาไฟล์แนบ notes.md ออก"));
  await waitFor(() => expect(chips()).toEqual(["shot.png"]));
  fireEvent.click(screen.getByLabelText("เอาไฟล์แนบ shot.png ออก"));
  await waitFor(() => expect(screen.queryByRole("group", { name: "ไฟล์แนบ" })).toBeNull());
  expect(bridge.commands("remove_chat_evidence")).toEqual([
    { id: "set-1", path: "notes.md" },
    { id: "set-2", path: "shot.png" },
  ]);
});

it("takes files dropped on the window through the evidence event", async () => {
  render(<Harness />);
  await waitFor(() => expect(bridge.listenerCount("chat-evidence-update")).toBe(1));
  act(() => bridge.emit("chat-evidence-update", { loading: true }));
  act(() => bridge.emit("chat-evidence-update", { error: "โปรเจกต์เปลี่ยนระหว่างแนบไฟล์" }));
  expect(errorLine()).toBe("โปรเจกต์เปลี่ยนระหว่างแนบไฟล์");
  act(() => bridge.emit("chat-evidence-update", { selected: update(["dropped.txt"]) }));
  expect(chips()).toEqual(["dropped.txt"]);
  expect(errorLine()).toBe("");
  cleanup();
  expect(bridge.listenerCount("chat-evidence-update")).toBe(0);
});

describe("after a send", () => {
  beforeEach(() => {
    bridge.handlers.pick_chat_evidence = () => update(["notes.md"]);
    bridge.handlers.release_chat_evidence = () => null;
    bridge.handlers.clear_chat_evidence = () => null;
  });

  it.each([
    { outcome: "a successful turn clears the set", ok: true, calls: ["release_chat_evidence", "clear_chat_evidence"], left: [] },
    { outcome: "a failed turn keeps the set", ok: false, calls: ["release_chat_evidence"], left: ["notes.md"] },
  ])("$outcome", async ({ ok, calls, left }) => {
    render(<Harness />);
    fireEvent.click(screen.getByText("pick"));
    await waitFor(() => expect(chips()).toEqual(["notes.md"]));
    fireEvent.click(screen.getByText("send"));
    expect(sent!.fields).toEqual({ evidenceId: "set-1", attachmentNames: ["notes.md"], attachmentOutput: false });
    act(() => sent!.settle(ok));
    expect(chips()).toEqual(left);
    expect(bridge.calls.filter((call) => call.cmd !== "pick_chat_evidence").map((call) => call.cmd)).toEqual(calls);
  });
});

it("offers Save As only without a project and asks for it only when chosen", async () => {
  bridge.handlers.pick_chat_evidence = () => update(["notes.md"]);
  const { rerender } = render(<Harness projectOpen={true} />);
  fireEvent.click(screen.getByText("pick"));
  await waitFor(() => expect(chips()).toEqual(["notes.md"]));
  expect(screen.queryByText("แก้ไฟล์แนบเป็นไฟล์ใหม่ (Save As)", { exact: false })).toBeNull();
  rerender(<Harness projectOpen={false} />);
  const box = screen.getByLabelText("แก้ไฟล์แนบเป็นไฟล์ใหม่ (Save As)", { exact: false });
  fireEvent.click(screen.getByText("send"));
  expect(sent!.fields.attachmentOutput).toBe(false);
  fireEvent.click(box);
  fireEvent.click(screen.getByText("send"));
  expect(sent!.fields.attachmentOutput).toBe(true);
});
