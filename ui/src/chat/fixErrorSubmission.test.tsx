// @vitest-environment jsdom
// Repair turns from the runtime panel: taken once, sent at once only with a confirmed automatic choice,
// else confirmed in the dialog; every refusal keeps the request and says why.
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { ApiStatus } from "../connection/api";
import { readyStatus } from "../test/apiStatus";
import { apiError, confirmed, kRouteAnalyze, kRouteAnswer, workerResult } from "../test/scriptedService";
import { serve } from "../test/serveTurns";
import { ChatViewHarness } from "../test/ChatViewHarness";
import { refusedAnswer, unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import { kAnswerRefusedText } from "../errors/errorMessage";
import { kFixErrorSelectionKey } from "./fixErrorSelection";
import { kNotSentPhase } from "./turnTexts";
import { kRepairGenerationMismatch, kRepairModelNotReady, kRepairTooLong, type FixErrorRequest } from "./useFixErrorSubmission";

const consumed = vi.fn();
const cancelled = vi.fn();


const request = (change: Partial<FixErrorRequest> = {}): FixErrorRequest => ({
  id: "repair-1",
  projectId: "project-1",
  draft: "error TS2304: Cannot find name 'x'.",
  forceDialog: false,
  ...change,
});

function remember(selection: object) {
  localStorage.setItem(kFixErrorSelectionKey, JSON.stringify(selection));
}

/** The native side confirms whatever generation it is asked for. */
function confirmGeneration(change: Partial<ApiStatus> = {}) {
  bridge.handlers.choose_generation = ({ profile, effort }) =>
    readyStatus({ settings: { origin: "https://k.example", profile: profile as string, effort: effort as string }, ...change });
}

async function renderWith(fixRequest: FixErrorRequest | null, status = readyStatus()) {
  bridge.handlers.api_status = () => status;
  const view = render(
    <ChatViewHarness fixErrorRequest={fixRequest} onFixErrorConsumed={consumed} onFixErrorCancelled={cancelled} />,
  );
  await waitFor(() => expect(bridge.commands("api_status")).toHaveLength(1));
  await act(async () => {});
  return view;
}

const dialog = () => screen.queryByRole("dialog", { name: "กำหนดโมเดลและ Effort เพื่อแก้ไข Error" });

beforeEach(() => {
  bridge.reset();
  localStorage.clear();
  consumed.mockReset();
  cancelled.mockReset();
});
afterEach(() => cleanup());

it("sends at once with a confirmed automatic choice, as a manual turn with the draft", async () => {
  remember({ profile: "openai-astra", effort: "low", automatic: true, confirmed: true });
  confirmGeneration();
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
  await renderWith(request());
  await waitFor(() => expect(consumed).toHaveBeenCalledTimes(1));
  expect(bridge.commands("choose_generation")).toEqual([{ profile: "openai-astra", effort: "low" }]);
  await waitFor(() => expect(bridge.commands("api_stream")).toHaveLength(1));
  const [analyze] = bridge.commands("api_post") as { body: Record<string, unknown> }[];
  expect(analyze.body).toMatchObject({ raw_intent: request().draft, effort_mode: "manual" });
  expect(analyze.body).not.toHaveProperty("evidence_id");
  expect(dialog()).toBeNull();
});

it.each([
  {
    name: "a failed repair turn",
    failure: apiError("SERVICE_DOWN", "response_received", null, 503),
    text: "ยังไม่มีไฟล์ถูกแก้ไข เลือก Model/Effort แล้วกด OK เพื่อลองซ่อมตาม error จาก Build/Test/Run",
  },
  {
    name: "a rate-limited repair turn",
    failure: apiError(
      "RATE_LIMITED",
      "response_received",
      {
        error: { code: "RATE_LIMITED", message: "MINUTE request quota exceeded" },
        rate_limit_diagnostic: {
          authority: "NATIVE_KOVRA_RATE_LIMIT",
          provider_called: false,
          scope: "MINUTE",
          retry_after_seconds: 42,
        },
      },
      429,
    ),
    text: "Kovra จำกัดคำขอ รอ 42 วินาทีก่อนส่งใหม่",
  },
])("$name keeps the request and reopens the dialog", async ({ failure, text }) => {
  remember({ profile: "chatgpt", effort: "high", automatic: true, confirmed: true });
  confirmGeneration();
  serve({ [kRouteAnalyze]: [{ fail: failure }] });
  await renderWith(request());
  await waitFor(() => expect(within(dialog()!).getByRole("alert").textContent).toBe(text));
  expect(within(dialog()!).getByText("OK")).toHaveProperty("disabled", false);
  fireEvent.click(within(dialog()!).getByText("ปิด"));
  expect(cancelled).toHaveBeenCalledWith("repair-1");
});

// The fix dialog's OK is one press: the service confirms the model, then the turn goes out. When the
// confirmation was answered and the turn's first request could not be sent (the certificate swapped
// between the two), the turn does not say that nothing of the press reached the service.
it.each([
  ["untrusted", "ใบรับรอง TLS ของ server ไม่ได้ออกโดยผู้ออกใบรับรองที่เครื่องนี้เชื่อถือ"],
  ["expired", "ใบรับรอง TLS ของ server หมดอายุแล้ว"],
])("a certificate found %s at the turn after the confirmed model reads as the repair press's", async (_name, reason) => {
  const cause = `https://k.example: ${reason} · ตรวจ Kovra server ใน Tools → Setting`;
  remember({ profile: "openai-astra", effort: "low", automatic: false, confirmed: true });
  confirmGeneration();
  serve({ [kRouteAnalyze]: [{ fail: unsentNetworkFailure(cause) }] });
  await renderWith(request({ forceDialog: true }));
  fireEvent.click(within(dialog()!).getByText("OK"));
  await waitFor(() => expect(consumed).toHaveBeenCalledTimes(1));
  const chatError = () => document.querySelector(".chat-view > .chat-error")?.textContent ?? "";
  await waitFor(() => expect(chatError()).toContain(unknownNetworkText(cause)));
  expect(chatError()).toContain("ผลคำขอ: unknown");
  expect(chatError()).not.toContain("not_sent");
  expect(screen.getByRole("status", { name: "ขั้นตอนคำขอ Kovra" }).textContent).not.toContain(kNotSentPhase);
});

// The service answered the model confirmation and the desktop refused the answer: the dialog says it
// was answered and nothing was done, never that the request was not sent.
it.each([
  ["a record bound to another request", "Server authority response binding ไม่ตรง"],
  ["a record of another profile", "Server generation response ไม่ตรงกับคำขอ"],
])("OK whose confirmation answered with %s says the answer was refused", async (_name, message) => {
  remember({ profile: "openai-astra", effort: "low", automatic: false, confirmed: true });
  bridge.handlers.choose_generation = () => Promise.reject(refusedAnswer("INVALID_INPUT", message));
  await renderWith(request({ forceDialog: true }));
  fireEvent.click(within(dialog()!).getByText("OK"));
  await waitFor(() =>
    expect(within(dialog()!).getByRole("alert").textContent).toBe(
      `INVALID_INPUT · ${message} · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
    ),
  );
  expect(consumed).not.toHaveBeenCalled();
  expect(bridge.commands("api_post")).toHaveLength(0);
});

it("asks in the dialog for a forced request, and sends after OK", async () => {
  remember({ profile: "openai-astra", effort: "low", automatic: true, confirmed: true });
  confirmGeneration();
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
  await renderWith(request({ forceDialog: true }));
  const box = within(dialog()!);
  expect((box.getByLabelText("โมเดลสำหรับ Fix Error") as HTMLSelectElement).value).toBe("openai-astra");
  expect(bridge.commands("choose_generation")).toEqual([]);
  fireEvent.click(box.getByText("OK"));
  await waitFor(() => expect(consumed).toHaveBeenCalledTimes(1));
  expect(JSON.parse(localStorage.getItem(kFixErrorSelectionKey)!)).toEqual({
    profile: "openai-astra",
    effort: "low",
    automatic: true,
    confirmed: true,
  });
  await waitFor(() => expect(dialog()).toBeNull());
});

it("refuses a remembered model whose key was removed and opens the dialog", async () => {
  remember({ profile: "claude", effort: "high", automatic: true, confirmed: true });
  confirmGeneration();
  await renderWith(request());
  await waitFor(() => expect(within(dialog()!).getByRole("alert").textContent).toBe(kRepairModelNotReady));
  expect(bridge.commands("choose_generation")).toEqual([]);
  expect(consumed).not.toHaveBeenCalled();
});

it("starts the dialog from the current model when nothing usable is remembered", async () => {
  await renderWith(request());
  const box = within(dialog()!);
  expect((box.getByLabelText("โมเดลสำหรับ Fix Error") as HTMLSelectElement).value).toBe("chatgpt");
  expect((box.getByLabelText("Effort สำหรับ Fix Error") as HTMLSelectElement).value).toBe("high");
});

it.each([
  { bytes: 16_384, sent: true },
  { bytes: 16_385, sent: false },
])("a draft of $bytes UTF-8 bytes is sent: $sent", async ({ bytes, sent }) => {
  remember({ profile: "chatgpt", effort: "high", automatic: true, confirmed: true });
  confirmGeneration();
  serve({ [kRouteAnalyze]: [confirmed()], [kRouteAnswer]: [workerResult()] });
  await renderWith(request({ draft: "e".repeat(bytes) }));
  if (sent) {
    await waitFor(() => expect(consumed).toHaveBeenCalledTimes(1));
    return;
  }
  await waitFor(() => expect(within(dialog()!).getByRole("alert").textContent).toBe(kRepairTooLong));
  expect(bridge.commands("choose_generation")).toEqual([]);
});

it("does not send when the service confirms another effort", async () => {
  remember({ profile: "chatgpt", effort: "high", automatic: true, confirmed: true });
  bridge.handlers.choose_generation = () =>
    readyStatus({ settings: { origin: "https://k.example", profile: "chatgpt", effort: "low" } });
  await renderWith(request());
  await waitFor(() => expect(within(dialog()!).getByRole("alert").textContent).toBe(kRepairGenerationMismatch));
  expect(consumed).not.toHaveBeenCalled();
});

it("hands a closed request back to the frame and ignores a request for another project", async () => {
  const { unmount } = await renderWith(request({ forceDialog: true }));
  fireEvent.click(within(dialog()!).getByText("ปิด"));
  expect(cancelled).toHaveBeenCalledWith("repair-1");
  expect(dialog()).toBeNull();
  unmount();
  bridge.calls = [];
  await renderWith(request({ id: "repair-2", projectId: "project-2" }));
  expect(dialog()).toBeNull();
});

it("turning Auto Fix Error on opens the dialog and shows the box checked only once confirmed", async () => {
  await renderWith(null);
  fireEvent.click(screen.getByRole("button", { name: "ตัวเลือกแชท" }));
  fireEvent.click(screen.getByLabelText("Auto Fix Error"));
  const box = within(dialog()!);
  expect(box.getByText("การตั้งค่านี้จะใช้เมื่อกด Fix Error ครั้งถัดไป")).toBeTruthy();
  expect((box.getByLabelText("อัตโนมัติในครั้งถัดไป") as HTMLInputElement).checked).toBe(true);
  fireEvent.click(box.getByText("OK"));
  expect(box.getByText("ใช้ค่าที่เลือกแล้ว · กด Edit เพื่อเปลี่ยน Model/Effort")).toBeTruthy();
  fireEvent.click(box.getByText("ปิด"));
  fireEvent.click(screen.getByRole("button", { name: "ตัวเลือกแชท" }));
  expect((screen.getByLabelText("Auto Fix Error") as HTMLInputElement).checked).toBe(true);
});

it("a model chosen in the dialog keeps the effort when it offers it, else takes high", async () => {
  remember({ profile: "chatgpt", effort: "low", automatic: false, confirmed: true });
  await renderWith(request({ forceDialog: true }), readyStatus({}, ["openai", "zai_general"]));
  const box = within(dialog()!);
  const model = box.getByLabelText("โมเดลสำหรับ Fix Error") as HTMLSelectElement;
  const effort = box.getByLabelText("Effort สำหรับ Fix Error") as HTMLSelectElement;
  fireEvent.change(model, { target: { value: "zai" } });
  expect(effort.value).toBe("low");
  fireEvent.change(model, { target: { value: "openai-astra" } });
  fireEvent.change(effort, { target: { value: "xhigh" } });
  fireEvent.change(model, { target: { value: "zai" } });
  expect(effort.value).toBe("high");
  expect(box.getByText("OK")).toHaveProperty("disabled", false);
  expect(box.getByText("Edit")).toHaveProperty("disabled", true);
});
