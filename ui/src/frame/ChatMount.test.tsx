// @vitest-environment jsdom
// The chat view inside the frame: mounted in the workspace, its composer text kept by the frame across
// tab switches, and started afresh (text cleared) when another project is opened or imported.
import { bridge } from "../test/installFakeBridge";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { readyStatus } from "../test/apiStatus";
import { confirmed, kRouteAnalyze, kRouteAnswer, workerResult } from "../test/scriptedService";
import { serve } from "../test/serveTurns";
import { ApplicationFrame } from "./ApplicationFrame";

vi.mock("../editor/EditorSurface", () => import("../test/FakeEditorSurface"));

const summary = (id: string, files: string[]) => ({
  id,
  name: id,
  root: `/home/u/${id}`,
  files: files.map((path) => ({ path })),
  scanLimited: false,
});

beforeEach(() => {
  bridge.reset();
  bridge.handlers.app_info = () => ({ name: "Kovra Desktop", version: "0.4.135", host: "Linux", aiConnected: true });
  bridge.handlers.api_status = () => readyStatus();
  bridge.handlers.read_project_file = ({ path }) => ({ path, content: "A", contentHash: "sha256:a" });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const composer = () => screen.getByRole("textbox", { name: "ข้อความถึง Kovra" }) as HTMLTextAreaElement;

async function openProject(container: HTMLElement, id: string) {
  bridge.handlers.open_project = () => summary(id, ["a.txt"]);
  fireEvent.click(container.querySelector(".open-project")!);
  await waitFor(() => expect(container.querySelector(".project-name, .project-row")?.textContent).toContain(id));
}

it("mounts the chat view in the workspace with named composer, send and attach controls", async () => {
  render(<ApplicationFrame />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  expect(screen.getByRole("button", { name: "ส่งข้อความ" })).toBeTruthy();
  expect(screen.getByRole("button", { name: "แนบไฟล์" })).toBeTruthy();
  expect(screen.getByRole("region", { name: "Agent Chat" })).toBeTruthy();
});

it("keeps the composer text across a tab switch and clears it when another project opens", async () => {
  const { container } = render(<ApplicationFrame />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  await openProject(container, "project-a");
  fireEvent.change(composer(), { target: { value: "เพิ่มปุ่ม" } });
  fireEvent.click(container.querySelector('.file-item[title="a.txt"]')!);
  await waitFor(() => expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toBeTruthy());
  expect(container.querySelector<HTMLElement>(".chat-area")!.hidden).toBe(true);
  fireEvent.click(screen.getByRole("tab", { name: "Agent Chat" }));
  expect(composer().value).toBe("เพิ่มปุ่ม");

  await openProject(container, "project-b");
  await waitFor(() => expect(composer().value).toBe(""));
});

it("clears the composer after an import", async () => {
  render(<ApplicationFrame />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  fireEvent.change(composer(), { target: { value: "ร่างข้อความ" } });
  bridge.handlers.import_raw_project = () => ({ project: summary("project-c", ["x.py"]), files: ["x.py"] });
  fireEvent.click(screen.getByText("นำเข้าต้นร่าง…"));
  await waitFor(() => expect(screen.getAllByText("นำเข้าแล้ว 1 ไฟล์ · พร้อมตรวจหรือเปิดใช้งาน").length).toBeGreaterThan(0));
  expect(composer().value).toBe("");
});

it("reports each turn to the token usage panel and its history", async () => {
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
  render(<ApplicationFrame />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  expect(screen.getByText("ยังไม่มีข้อมูลการเรียก AI")).toBeTruthy();
  fireEvent.change(composer(), { target: { value: "เพิ่มปุ่มบันทึก" } });
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(screen.getByRole("status", { name: "ขั้นตอนคำขอ Kovra" }).textContent).toBe("Kovra ส่งผลลัพธ์ครบแล้ว"), {
    timeout: 4000,
  });
  expect(screen.getByText("CURRENT TURN #1")).toBeTruthy();
  expect(screen.getByText("รายงานจาก Kovra")).toBeTruthy();
  expect(screen.getByText("Model : gpt-5.6-luna")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "ดู token รายเทิร์น" }));
  const rows = screen.getAllByRole("row");
  expect(rows).toHaveLength(2);
  expect(rows[1].lastElementChild!.textContent).toBe("สำเร็จ");
});

it("applies a turn's proposal from the chat and shows the written text in the open document", async () => {
  // The runtime panel's project watch rescans every 2 s; held still here, so the count below is the
  // apply refresh's own and the panel's before it asks its decision for the written files.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  const health = { status: "PASSED", message: "Build และ Test ผ่าน", apply_allowed: true };
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult({ desktop_health: health })] });
  let onDisk = "A";
  bridge.handlers.read_project_file = ({ path }) => ({ path, content: onDisk, contentHash: `sha256:${onDisk}` });
  bridge.handlers.rescan_project = () => summary("project-a", ["a.txt"]);
  bridge.handlers.prepare_mutation_plan = ({ proposalId }) => ({
    planId: "plan-1",
    proposalId,
    projectId: "project-a",
    issueId: "issue-1",
    operation: "modify",
    manifestHash: "sha256:m",
    writable: true,
    files: [{ path: "a.txt", original: "A", content: "B", originalHash: "sha256:A", contentHash: "sha256:B" }],
  });
  bridge.handlers.apply_mutation_plan = () => {
    onDisk = "B";
    return { status: "APPLIED", projectId: "project-a", issueId: "issue-1", files: ["a.txt"], sourceCheck: null };
  };
  const { container } = render(<ApplicationFrame />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  await openProject(container, "project-a");
  fireEvent.click(container.querySelector('.file-item[title="a.txt"]')!);
  await waitFor(() => expect(screen.getByLabelText("แก้ไขร่าง a.txt")).toBeTruthy());
  fireEvent.click(screen.getByRole("tab", { name: "Agent Chat" }));
  fireEvent.change(composer(), { target: { value: "เพิ่มปุ่มบันทึก" } });
  fireEvent.keyDown(composer(), { key: "Enter" });
  const apply = await screen.findByRole("button", { name: "Apply" }, { timeout: 4000 });
  await waitFor(() => expect((apply as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(apply);
  await waitFor(() => expect(bridge.commands("apply_mutation_plan")).toHaveLength(1));
  fireEvent.click(screen.getByRole("tab", { name: "a.txt" }));
  await waitFor(() => expect((screen.getByLabelText("แก้ไขร่าง a.txt") as HTMLTextAreaElement).value).toBe("B"));
  await waitFor(() => expect(bridge.commands("rescan_project")).toHaveLength(2));
});

it("shows under a proposal whose check failed in the copy the output of the step that failed, Apply off", async () => {
  const build = { action: "build", status: "COMPLETED", exitCode: 101, outputComplete: true, elapsedMs: 900 };
  const message = "Build ของข้อเสนอยังไม่ผ่าน · ยังไม่อนุมัติ Apply";
  const health = { status: "FAILED", message, apply_allowed: false, build, test: null };
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult({ desktop_health: health })] });
  const output = "[stdout]\n\n[stderr]\nerror[E0425]: cannot find value `oops` in this scope\n";
  bridge.handlers.proposal_health_details = () => ({
    applySucceeded: false,
    checkTarget: "TEMPORARY_COPY",
    currentFilesRechecked: false,
    receipt: { ...health, build: { ...build, output } },
  });
  const { container } = render(<ApplicationFrame />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  await openProject(container, "project-a");
  fireEvent.click(screen.getByRole("tab", { name: "Agent Chat" }));
  fireEvent.change(composer(), { target: { value: "เพิ่มปุ่มบันทึก" } });
  fireEvent.keyDown(composer(), { key: "Enter" });
  const shown = await screen.findByRole("region", { name: "Output ของ Build ที่ไม่ผ่านในสำเนาโปรเจกต์ · exit code 101" }, { timeout: 10000 });
  await waitFor(() => expect(shown.querySelector("pre")?.textContent).toBe(output));
  expect(screen.getAllByText(message).length).toBeGreaterThan(0);
  expect((screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(true);
});
