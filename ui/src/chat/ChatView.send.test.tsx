// @vitest-environment jsdom
// Whole turns through the chat view against a scripted service on the fake bridge: what the composer,
// the history, the attachment set and the dialogs do when a turn succeeds, fails, asks, is blocked or
// is cancelled.
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readyStatus } from "../test/apiStatus";
import { gate } from "../test/fakeBridge";
import { serve } from "../test/serveTurns";
import {
  apiError,
  clarify,
  confirmed,
  kRouteAnalyze,
  kRouteAnswer,
  kRouteAnswerQuestionFirst,
  questionFirst,
  workerResult,
  type Step,
} from "../test/scriptedService";
import { ChatViewHarness } from "../test/ChatViewHarness";
import type { ChatViewProps } from "./ChatView";
import { kMessageLimitBytes, kMessageTooLong, pasteTooLong, utf8Length } from "./chatView";
import { kApplyAfterRun } from "../proposal/plan";
import type { ChatSnapshot } from "./chatTypes";

const reports: (ChatSnapshot | null)[] = [];


const composer = () => screen.getByLabelText("ข้อความถึง Kovra") as HTMLTextAreaElement;
const progress = () => screen.getByRole("status", { name: "ขั้นตอนคำขอ Kovra" }).textContent;

async function renderChat(props: Partial<ChatViewProps> = {}) {
  bridge.handlers.api_status = () => readyStatus();
  bridge.handlers.release_chat_evidence = () => null;
  bridge.handlers.clear_chat_evidence = () => null;
  bridge.handlers.pick_chat_evidence = () => ({
    id: "set-1",
    projectId: "project-1",
    evidence: { items: [{ path: "notes.md", contentHash: "h", mimeType: "text/plain", bytes: 100, previewUrl: null }] },
  });
  const view = render(<ChatViewHarness onReport={(report) => reports.push(report)} {...props} />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  return view;
}

async function attach() {
  fireEvent.click(screen.getByRole("button", { name: "แนบไฟล์" }));
  await waitFor(() => expect(screen.getByRole("group", { name: "ไฟล์แนบ" })).toBeTruthy());
}

function type(text: string) {
  fireEvent.change(composer(), { target: { value: text } });
}

const evidenceCalls = () =>
  bridge.calls.map((call) => call.cmd).filter((cmd) => cmd === "release_chat_evidence" || cmd === "clear_chat_evidence");

beforeEach(() => {
  bridge.reset();
  reports.length = 0;
});
afterEach(() => cleanup());

it("a successful turn shows the answer, clears the composer and forgets the attachments", async () => {
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
  await renderChat();
  await attach();
  type("เพิ่มปุ่มบันทึก");
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(progress()).toBe("Kovra ส่งผลลัพธ์ครบแล้ว"), { timeout: 4000 });
  expect(composer().value).toBe("");
  expect(screen.getByText("📎 notes.md")).toBeTruthy();
  expect(screen.queryByRole("group", { name: "ไฟล์แนบ" })).toBeNull();
  expect(evidenceCalls()).toEqual(["release_chat_evidence", "clear_chat_evidence"]);
  const [analyze] = bridge.commands("api_post") as { body: Record<string, unknown> }[];
  expect(analyze.body).toMatchObject({ project_id: "project-1", raw_intent: "เพิ่มปุ่มบันทึก", evidence_id: "set-1", web_enabled: true, effort_mode: "auto" });
  expect(document.querySelector("article.kovra.complete .entry-text")!.textContent).toBe("เพิ่มปุ่มแล้ว");
  expect(reports[0]).toBeNull();
  expect(reports[reports.length - 1]?.busy).toBe(false);
});

it("a failed turn keeps the text and the attachments, and shows the failure", async () => {
  serve({ [kRouteAnalyze]: [{ fail: apiError("SERVICE_DOWN", "response_received", null, 503) }] });
  await renderChat();
  await attach();
  type("เพิ่มปุ่มบันทึก");
  fireEvent.click(screen.getByRole("button", { name: "ส่งข้อความ" }));
  await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("failure SERVICE_DOWN"));
  expect(composer().value).toBe("เพิ่มปุ่มบันทึก");
  expect(screen.getByRole("group", { name: "ไฟล์แนบ" })).toBeTruthy();
  expect(evidenceCalls()).toEqual(["release_chat_evidence"]);
});

it("keeps a failed turn's lines when Setting stores another server, and starts nothing", async () => {
  serve({
    [kRouteAnalyze]: [{ progress: ["context_request"], fail: apiError("SERVICE_DOWN", "response_received", null, 503) }],
  });
  const view = await renderChat();
  type("เพิ่มปุ่มบันทึก");
  fireEvent.click(screen.getByRole("button", { name: "ส่งข้อความ" }));
  await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("failure SERVICE_DOWN"));
  const failedLine = progress();
  expect(failedLine).toBe("Kovra หยุดก่อนผลลัพธ์ครบ");

  bridge.handlers.configure_connection = () =>
    readyStatus({ settings: { origin: "https://fixed.example", profile: "zai", effort: "high" } });
  view.rerender(<ChatViewHarness onReport={(report) => reports.push(report)} settingsOpen setSettingsOpen={() => {}} />);
  fireEvent.change(await screen.findByLabelText("Kovra server"), { target: { value: "https://fixed.example" } });
  fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
  await waitFor(() => expect(bridge.commands("configure_connection")).toHaveLength(1));
  await act(async () => {});

  // Nothing runs after the save: the line still says how the last turn ended, never a stage of work.
  expect(progress()).toBe(failedLine);
  expect(screen.getByText("หยุด", { selector: ".phase-word" })).toBeTruthy();
  expect(screen.getByRole("alert").textContent).toContain("failure SERVICE_DOWN");
  expect(bridge.commands("api_post")).toHaveLength(1);
});

it("keeps a text typed while the turn ran, and offers cancel meanwhile", async () => {
  const analyze = gate<Step>();
  serve({ [kRouteAnalyze]: [analyze.promise], [kRouteAnswer]: [workerResult()] });
  await renderChat();
  type("ข้อความแรก");
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(screen.getByRole("button", { name: "ยกเลิก" })).toBeTruthy());
  expect(screen.queryByRole("button", { name: "ส่งข้อความ" })).toBeNull();
  expect(composer().disabled).toBe(true);
  expect(progress()).toMatch(/^AI กำลังจำแนกเจตนา · \d+\.\d s ในขั้นนี้$/);
  type("ข้อความถัดไป");
  await act(async () => analyze.resolve(confirmed()));
  await waitFor(() => expect(progress()).toBe("Kovra ส่งผลลัพธ์ครบแล้ว"), { timeout: 4000 });
  expect(composer().value).toBe("ข้อความถัดไป");
});

it("cancels a running turn through the session", async () => {
  serve({ [kRouteAnalyze]: [new Promise<Step>(() => {})] });
  await renderChat();
  type("งานยาว");
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(screen.getByRole("button", { name: "ยกเลิก" })).toBeTruthy());
  fireEvent.click(screen.getByRole("button", { name: "ยกเลิก" }));
  await waitFor(() => expect(screen.getByText("ยกเลิกแล้ว", { selector: ".phase-word" })).toBeTruthy());
  expect(bridge.commands("cancel_api_request")).toHaveLength(1);
  expect(document.querySelector("article.user .entry-text")!.textContent).toBe("งานยาว");
  expect(screen.queryByRole("alert")).toBeNull();
});

it("sends a text of exactly 16384 UTF-8 bytes", async () => {
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
  await renderChat();
  type("ก".repeat(5461) + "a");
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(bridge.commands("api_post")).toHaveLength(1));
  expect(screen.queryByRole("alert")).toBeNull();
});

it("clears the composer for a question from Kovra and sends the answer as the reply", async () => {
  serve({
    [kRouteAnalyze]: [clarify("ไฟล์ไหน?", [{ id: 1 }]), confirmed()],
    [kRouteAnswer]: [workerResult()],
  });
  await renderChat();
  type("แก้ไฟล์");
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(composer().placeholder).toBe("ตอบคำถามจาก Kovra…"));
  expect(composer().value).toBe("");
  expect(screen.getByText("รอคำตอบของคุณ", { exact: false, selector: ".phase-word" })).toBeTruthy();
  type("main.py");
  fireEvent.keyDown(composer(), { key: "Enter" });
  await waitFor(() => expect(progress()).toBe("Kovra ส่งผลลัพธ์ครบแล้ว"), { timeout: 4000 });
  const bodies = (bridge.commands("api_post") as { body: Record<string, unknown> }[]).map((call) => call.body.raw_intent);
  expect(bodies).toEqual(["แก้ไฟล์", "main.py"]);
});

it("shows a blocked request, and revising it puts the text back", async () => {
  serve({
    [kRouteAnalyze]: [questionFirst],
    [kRouteAnswerQuestionFirst]: [{ fail: apiError("STREAM_FAILED", "response_received") }],
  });
  await renderChat();
  type("อธิบายก่อนแล้วค่อยทำ");
  fireEvent.keyDown(composer(), { key: "Enter" });
  const revise = await screen.findByText("กลับไปแก้ข้อความเดิม", {}, { timeout: 4000 });
  expect(composer().disabled).toBe(true);
  expect(screen.getByRole("button", { name: "ส่งข้อความ" })).toHaveProperty("disabled", true);
  type("");
  fireEvent.click(revise);
  expect(composer().value).toBe("อธิบายก่อนแล้วค่อยทำ");
  expect(screen.queryByText("กลับไปแก้ข้อความเดิม")).toBeNull();
});

it("asks for a project folder when Kovra needs one", async () => {
  const onChooseProject = vi.fn();
  serve({ [kRouteAnalyze]: [{ fail: apiError("PROJECT_FOLDER_REQUIRED", "response_received", null, 409) }] });
  await renderChat({ onChooseProject });
  type("สร้างโปรเจกต์ใหม่");
  fireEvent.keyDown(composer(), { key: "Enter" });
  const choose = await screen.findByText("เลือกโฟลเดอร์");
  expect(screen.getByText("Kovra ต้องใช้โฟลเดอร์สำหรับงานไฟล์นี้ เลือกโฟลเดอร์แล้วส่งคำขอใหม่")).toBeTruthy();
  fireEvent.click(choose);
  expect(onChooseProject).toHaveBeenCalledTimes(1);
  expect(screen.queryByText("เลือกโฟลเดอร์")).toBeNull();
});

it("a syntax re-check of an applied proposal keeps the count of files its Apply saved", async () => {
  const health = { status: "PASSED", message: "Build และ Test ผ่าน", apply_allowed: true };
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult({ desktop_health: health })] });
  bridge.handlers.prepare_mutation_plan = ({ proposalId }) => ({
    planId: "plan-1",
    proposalId,
    projectId: "project-1",
    issueId: "issue-1",
    operation: "modify",
    manifestHash: "sha256:m",
    writable: true,
    files: [
      { path: "a.py", original: "A", content: "B", originalHash: "sha256:A", contentHash: "sha256:B" },
      { path: "b.py", original: "C", content: "D", originalHash: "sha256:C", contentHash: "sha256:D" },
    ],
  });
  bridge.handlers.apply_mutation_plan = () => ({
    status: "APPLIED",
    projectId: "project-1",
    issueId: "issue-1",
    files: ["a.py", "b.py"],
    sourceCheck: { status: "INCOMPLETE", diagnostics: [], message: "" },
  });
  bridge.handlers.check_saved_project = () => ({ status: "PASSED", diagnostics: [] });
  await renderChat();
  type("เพิ่มปุ่มบันทึก");
  fireEvent.keyDown(composer(), { key: "Enter" });
  const apply = await screen.findByRole("button", { name: "Apply" }, { timeout: 4000 });
  await waitFor(() => expect((apply as HTMLButtonElement).disabled).toBe(false));
  fireEvent.click(apply);
  const notice = () => document.querySelector("article.kovra.notice .entry-text")?.textContent;
  await waitFor(() => expect(notice()).toBe("บันทึกครบ 2 ไฟล์แล้ว · ผลตรวจ syntax ยังไม่ครบ\nกรุณาตรวจ syntax อีกครั้ง"));
  fireEvent.click(screen.getByRole("button", { name: "ตรวจ syntax อีกครั้ง" }));
  await waitFor(() => expect(bridge.commands("check_saved_project")).toHaveLength(1));
  // The re-check saved nothing; the files its proposal's Apply saved are still the two.
  await waitFor(() => expect(notice()).toBe("บันทึกครบ 2 ไฟล์แล้ว · ตรวจ syntax ผ่านแล้ว ยังไม่ได้ Build/Test/Run"));
});

describe("the message limit in the composer", () => {
  it("refuses at once a paste that would take the box past the limit, and keeps the box as it was", async () => {
    await renderChat();
    type("ข้อความเดิม");
    const huge = "x".repeat(5_000_000);
    const landed = fireEvent.paste(composer(), { clipboardData: { files: [], getData: () => huge } });
    expect(landed).toBe(false); // the browser's paste was stopped: nothing entered the box
    expect(composer().value).toBe("ข้อความเดิม");
    expect(screen.getByRole("alert").textContent).toBe(pasteTooLong(utf8Length("ข้อความเดิม") + 5_000_000));
    expect(bridge.commands("api_post")).toHaveLength(0);

    // Typing on does not end the refusal's line: it still says why the paste never landed.
    type("ข้อความเดิม ต่อ");
    type("a".repeat(kMessageLimitBytes));
    expect(screen.getByRole("alert").textContent).toBe(pasteTooLong(utf8Length("ข้อความเดิม") + 5_000_000));

    // A paste that replaces a selection counts what stays: it fits, lands as usual, and ends the line.
    composer().setSelectionRange(0, kMessageLimitBytes);
    expect(fireEvent.paste(composer(), { clipboardData: { files: [], getData: () => "สั้น" } })).toBe(true);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("ends the message-too-long line once the box is within the limit again", async () => {
    await renderChat();
    for (const within of ["", "สั้นลงแล้ว"]) {
      type("a".repeat(kMessageLimitBytes + 1));
      fireEvent.keyDown(composer(), { key: "Enter" });
      await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(kMessageTooLong));
      type("a".repeat(kMessageLimitBytes + 2)); // still too long: the line is still true
      expect(screen.getByRole("alert").textContent).toBe(kMessageTooLong);
      type(within);
      expect(screen.queryByRole("alert")).toBeNull();
    }
    expect(bridge.commands("api_post")).toHaveLength(0);
  });
});

it("a turn refused before anything was sent is no sent turn: no bubble, no turn counted, the text and attachment kept", async () => {
  const refused = { status: null, code: "EVIDENCE_CHANGED", message: "ไฟล์แนบ notes.md ถูกย้าย", outcome: "not_sent", body: null };
  serve({ [kRouteAnalyze]: [{ fail: refused }, { fail: refused }] });
  await renderChat();
  await attach();
  type("สรุปไฟล์แนบ");
  for (let attempt = 1; attempt <= 2; attempt++) {
    fireEvent.keyDown(composer(), { key: "Enter" });
    await waitFor(() => expect(bridge.commands("api_post")).toHaveLength(attempt));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("ไฟล์แนบ notes.md ถูกย้าย"));
    expect(document.querySelectorAll("article.user")).toHaveLength(0);
    expect(composer().value).toBe("สรุปไฟล์แนบ");
    expect(screen.getByRole("group", { name: "ไฟล์แนบ" })).toBeTruthy();
    const last = reports[reports.length - 1];
    expect(last?.usageHistory).toEqual([]);
    expect(last?.currentTurn).toBeNull();
  }
});

it("while the project's program runs, Apply waits and says so, and the Diff stays open to look at", async () => {
  const health = { status: "PASSED", message: "Build และ Test ผ่าน", apply_allowed: true };
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult({ desktop_health: health })] });
  bridge.handlers.api_status = () => readyStatus();
  bridge.handlers.proposal_action_decision = () => null;
  bridge.handlers.prepare_mutation_plan = ({ proposalId }) => ({
    planId: "plan-1",
    proposalId,
    projectId: "project-1",
    issueId: "issue-1",
    operation: "modify",
    manifestHash: "sha256:m",
    writable: true,
    files: [{ path: "a.py", original: "A", content: "B", originalHash: "sha256:A", contentHash: "sha256:B" }],
  });
  const view = render(<ChatViewHarness />);
  await waitFor(() => expect(composer().disabled).toBe(false));
  type("เพิ่มปุ่มบันทึก");
  fireEvent.keyDown(composer(), { key: "Enter" });
  const apply = (await screen.findByRole("button", { name: "Apply" }, { timeout: 4000 })) as HTMLButtonElement;
  await waitFor(() => expect(apply.disabled).toBe(false));

  // A static site is served now: the frame blocks writes while the run lasts.
  view.rerender(<ChatViewHarness runtimeBusy writeBlocked />);
  const caption = () => document.querySelector(".proposal-caption")?.textContent;
  expect(caption()).toBe(`${kApplyAfterRun} · เปิด Diff ดูการเปลี่ยนแปลงได้`);
  expect((screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement).disabled).toBe(true);
  const diff = screen.getByRole("button", { name: "ตรวจแผนและดู Diff" }) as HTMLButtonElement;
  expect(diff.disabled).toBe(false);
  fireEvent.click(diff);
  const dialog = await screen.findByRole("dialog", { name: "ข้อเสนอและ Diff จาก Kovra" });
  await waitFor(() => expect(dialog.textContent).toContain(`ยังไม่มีไฟล์ถูกเขียน · ${kApplyAfterRun}`));
  expect((within(dialog).getByRole("button", { name: "Apply · เขียนไฟล์" }) as HTMLButtonElement).disabled).toBe(true);
  expect(bridge.commands("apply_mutation_plan")).toHaveLength(0);
});
