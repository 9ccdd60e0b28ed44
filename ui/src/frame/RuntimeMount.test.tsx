// @vitest-environment jsdom
// The runtime panel inside the frame: mounted in the developer panel, its running state blocks the
// project actions, and the repair it asks for after a failed run takes the user to the chat.
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { readyStatus } from "../test/apiStatus";
import { gate } from "../test/fakeBridge";
import { ApplicationFrame } from "./ApplicationFrame";

vi.mock("../editor/EditorSurface", () => import("../test/FakeEditorSurface"));

const project = { id: "project-a", name: "project-a", root: "/home/u/project-a", files: [{ path: "a.py" }], scanLimited: false };
const decision = (fixError = false) => ({
  actions: { build: true, test: true, run: true, pipeline: true, clear_output: true },
  built: true,
  message: "พร้อม",
  steps: {},
  project_kind: "PYTHON",
  fix_error: fixError ? { available: true, label: "Fix Error", prefix: "", suffix: "" } : { available: false },
});

beforeEach(() => {
  bridge.reset();
  bridge.handlers.app_info = () => ({ name: "Kovra Desktop", version: "0.4.135", host: "Linux", aiConnected: true });
  bridge.handlers.api_status = () => readyStatus();
  bridge.handlers.open_project = () => project;
  bridge.handlers.rescan_project = () => project;
  bridge.handlers.read_project_file = ({ path }) => ({ path, content: "x = 1\n", contentHash: "sha256:x" });
  bridge.handlers.check_saved_project = () => ({ status: "PASSED" });
  bridge.handlers.check_runtime_requirements = () => ({ ready: true });
  bridge.handlers.runtime_ui_decision = (args) => decision(args.runId !== null);
});
afterEach(() => cleanup());

// The chat view reports itself busy until its status read is done; the runtime panel waits for that.
async function openWithPanel(container: HTMLElement) {
  const composer = () => screen.getByRole("textbox", { name: "ข้อความถึง Kovra" }) as HTMLTextAreaElement;
  await waitFor(() => expect(composer().disabled).toBe(false), { timeout: 10_000 });
  fireEvent.click(container.querySelector(".open-project")!);
  fireEvent.click(screen.getByText("Terminal / Output", { selector: ".menu-item" }));
  await waitFor(() => expect(composer().disabled).toBe(false), { timeout: 10_000 });
  const run = () => screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
  await waitFor(() => expect(run().disabled).toBe(false), { timeout: 10_000 });
}

// A Run started from now on stays under way until the returned call ends it as completed.
function holdRuns() {
  const answer = gate();
  let ended = () => {};
  bridge.handlers.start_runtime = (args) => {
    const channel = bridge.channel(args);
    ended = () => channel.send({ runId: args.runId, sequence: 0, kind: "phase", stream: null, text: "finished" });
    return answer.promise;
  };
  return () => {
    ended();
    answer.resolve({ status: "COMPLETED", exitCode: 0, elapsedMs: 5, stdoutBytes: 0, stderrBytes: 0 });
  };
}

it("blocks the project actions while a run is under way", async () => {
  const finish = holdRuns();
  const { container } = render(<ApplicationFrame />);
  await openWithPanel(container);
  const open = container.querySelector(".open-project") as HTMLButtonElement;
  expect(open.disabled).toBe(false);
  fireEvent.click(screen.getByRole("button", { name: "Run" }));
  await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(1));
  expect(open.disabled).toBe(true);
  finish();
  await waitFor(() => expect(open.disabled).toBe(false));
});

it("takes the user to the chat with the repair of a failed run", async () => {
  bridge.handlers.start_runtime = (args) => {
    const channel = bridge.channel(args);
    channel.send({ runId: args.runId, sequence: 0, kind: "output", stream: "stderr", text: "NameError: x\n" });
    channel.send({ runId: args.runId, sequence: 1, kind: "phase", stream: null, text: "finished" });
    return { status: "COMPLETED", exitCode: 1, elapsedMs: 5, stdoutBytes: 0, stderrBytes: 13 };
  };
  const { container } = render(<ApplicationFrame />);
  await openWithPanel(container);
  fireEvent.click(container.querySelector('.file-item[title="a.py"]')!);
  await waitFor(() => expect(screen.getByRole("tab", { name: "a.py" }).getAttribute("aria-selected")).toBe("true"));
  fireEvent.click(screen.getByRole("button", { name: "Run" }));
  await waitFor(() => expect(screen.getByRole("tab", { name: /Agent Chat/ }).getAttribute("aria-selected")).toBe("true"));
});

it("asks the service again once Setting stores another origin, and the answer clears the failure", async () => {
  let origin = "https://k.example";
  bridge.handlers.api_status = () => readyStatus({ settings: { origin, profile: "chatgpt", effort: "medium" } });
  bridge.handlers.configure_connection = (args) => {
    origin = (args.settings as { origin: string }).origin;
    return bridge.handlers.api_status({});
  };
  bridge.handlers.runtime_ui_decision = () => {
    if (origin === "https://k.example") {
      throw { status: null, code: "NETWORK", message: "เชื่อมต่อ Kovra ไม่ได้", outcome: "not_sent", body: null };
    }
    return decision();
  };
  const { container } = render(<ApplicationFrame />);
  const composer = () => screen.getByRole("textbox", { name: "ข้อความถึง Kovra" }) as HTMLTextAreaElement;
  await waitFor(() => expect(composer().disabled).toBe(false), { timeout: 10_000 });
  fireEvent.click(container.querySelector(".open-project")!);
  fireEvent.click(screen.getByText("Terminal / Output", { selector: ".menu-item" }));
  // No press asked for that decision: its failure stands in the status, no error line is of it.
  const panelStatus = () => container.querySelector(".developer-panel .runtime-status")?.textContent ?? "";
  await waitFor(() => expect(panelStatus()).toContain("NETWORK"), { timeout: 10_000 });
  expect(container.querySelector(".developer-panel .runtime-error")).toBeNull();

  fireEvent.click(screen.getByText("Setting", { selector: ".menu-item" }));
  const field = (await screen.findByLabelText("Kovra server")) as HTMLInputElement;
  await waitFor(() => expect(field.disabled).toBe(false));
  fireEvent.change(field, { target: { value: "http://127.0.0.1:8787" } });
  fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
  await waitFor(() => expect(bridge.commands("configure_connection")).toHaveLength(1));

  // The decision asked of the new origin arrives and clears the failure it replaces.
  const run = () => screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
  await waitFor(() => expect(panelStatus()).toBe("พร้อม"), { timeout: 10_000 });
  expect(bridge.commands("runtime_ui_decision")).toHaveLength(2);
  expect(run().disabled).toBe(false);
});

it("the exit question says that a Run will be stopped only while one is going", async () => {
  const finish = holdRuns();
  const { container } = render(<ApplicationFrame />);
  await openWithPanel(container);
  const question = () => screen.getByRole("dialog", { name: "ปิด Kovra Desktop ไหม?" }).querySelector("p")?.textContent;
  act(() => bridge.emit("app-close-requested"));
  expect(question()).toBe("ไม่มี Run ที่ทำงานอยู่ · แอปจะปิดเมื่อคำขอหรือการบันทึกไฟล์ที่ยังค้างจบแล้ว");
  fireEvent.click(screen.getByText("N · อยู่ต่อ"));

  fireEvent.click(screen.getByRole("button", { name: "Run" }));
  await waitFor(() => expect(bridge.commands("start_runtime")).toHaveLength(1));
  act(() => bridge.emit("app-close-requested"));
  expect(question()).toBe("แอปจะหยุด Run ที่ยังทำงานอยู่และรอให้จบก่อนปิด");
  fireEvent.click(screen.getByText("N · อยู่ต่อ"));
  finish();
  await waitFor(() => expect((container.querySelector(".open-project") as HTMLButtonElement).disabled).toBe(false));
});
