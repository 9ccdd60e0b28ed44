// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ApiStatus } from "../connection/api";
import { readyStatus } from "../test/apiStatus";
import { gate } from "../test/fakeBridge";
import { taskFrameClock } from "../test/manualFrameClock";
import { kQuestionTooLong, probeTime, QuestionProbeDialog } from "./QuestionProbeDialog";

const kId = "11111111-2222-4333-8444-555555555555";
const streamOptions = { clock: taskFrameClock(), newRequestId: () => kId };
const zaiStatus = (change: Partial<ApiStatus> = {}) =>
  readyStatus({
    settings: { origin: "https://k.example", profile: "zai", effort: "high" },
    provider: "zai_general",
    model: "glm-5.3-flash",
    ...change,
  });

function show(status: ApiStatus | null = zaiStatus()) {
  const close = vi.fn();
  const compare = vi.fn();
  render(
    <QuestionProbeDialog open status={status} close={close} compare={compare} streamOptions={streamOptions} />,
  );
  return { close, compare };
}

const field = () => screen.getByLabelText("คำถามทดสอบเส้นทาง");
const runButton = () => screen.getByRole("button", { name: "เรียก AI ตรง" });
const compareButton = () => screen.getByRole("button", { name: "ใช้คำถามนี้ในแชท Kovra" });
const metric = (label: string) => within(screen.getByText(label).parentElement as HTMLElement).getByRole("definition");

beforeEach(() => bridge.reset());
afterEach(cleanup);

describe("QuestionProbeDialog", () => {
  it("streams the answer of the direct probe and shows how it arrived", async () => {
    bridge.handlers.probe_question = (args) => {
      const channel = bridge.channel(args);
      channel.send({ streamId: kId, sequence: 0, event: "started", text: null });
      channel.send({ streamId: kId, sequence: 0, event: "delta", text: "ฟ้าเป็น" });
      channel.send({ streamId: kId, sequence: 1, event: "delta", text: "สีฟ้า" });
      return {
        body: { answer: "ฟ้าเป็นสีฟ้า", model: "glm-5.3-flash", effort: "high", usage: { prompt_tokens: 12 } },
        timing: { requestProtocol: "http1", httpVersion: "HTTP/1.1", firstTextMs: 12.6, totalMs: 40, chunks: 2 },
      };
    };
    show();
    fireEvent.change(field(), { target: { value: "  ทำไมฟ้าสีฟ้า" } });
    fireEvent.change(screen.getByLabelText("โหมด HTTP"), { target: { value: "http1" } });
    fireEvent.click(screen.getByLabelText("ทยอยแสดงจาก buffer"));
    fireEvent.click(runButton());

    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("รับคำตอบครบแล้ว"));
    expect(screen.getByLabelText("คำตอบจาก AI โดยตรง").textContent).toContain("ฟ้าเป็นสีฟ้า");
    expect(bridge.commands("probe_question")[0]).toMatchObject({
      requestId: kId,
      question: "  ทำไมฟ้าสีฟ้า",
      protocol: "http1",
    });
    expect(metric("โหมดที่ทดสอบ").textContent).toContain("http1");
    expect(metric("โปรโตคอลที่ใช้จริง").textContent).toContain("HTTP/1.1");
    expect(metric("ข้อความแรกที่รับ").textContent).toContain("13 ms");
    expect(metric("ช่องว่าง HTTP สูงสุด").textContent).toContain("—");
    expect(metric("โหมดการแสดง").textContent).toContain("ทันทีที่รับ");
    expect(metric("Text chunks").textContent).toContain("2");
    expect(metric("Input / Output tokens").textContent).toContain("12 / —");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    ["another provider's profile", readyStatus(), "question", false, false],
    ["no provider key", zaiStatus({ providerKey: false }), "question", false, false],
    ["no status", null, "question", false, false],
    ["a question of only blanks", zaiStatus(), " \n\t ", false, true],
    ["the probe's profile and key", zaiStatus(), "question", true, false],
  ])("with %s the buttons follow readiness", (_name, status, question, runOn, compareOff) => {
    show(status);
    fireEvent.change(field(), { target: { value: question } });
    expect(runButton().hasAttribute("disabled")).toBe(!runOn);
    expect(compareButton().hasAttribute("disabled")).toBe(compareOff);
  });

  it("refuses a question over 16384 UTF-8 bytes and keeps it whole", () => {
    show();
    const question = "ก".repeat(5462); // 16,386 bytes in UTF-8
    fireEvent.change(field(), { target: { value: question } });
    fireEvent.click(runButton());
    expect(screen.getByRole("alert").textContent).toContain(kQuestionTooLong);
    expect((field() as HTMLTextAreaElement).value).toBe(question);
    expect(bridge.commands("probe_question")).toHaveLength(0);
  });

  it("cancels at the native side when aborted while waiting, and stays open on Escape meanwhile", async () => {
    const answer = gate();
    bridge.handlers.probe_question = () => answer.promise;
    bridge.handlers.cancel_api_request = () => {
      answer.reject({ status: null, code: "CANCELLED", message: "ยกเลิกคำขอแล้ว; ไม่มี automatic retry", outcome: "unknown" });
      return null;
    };
    const { close } = show();
    fireEvent.change(field(), { target: { value: "q" } });
    fireEvent.click(runButton());
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("กำลังรอ provider"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(close).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "ปิดการทดสอบคำถาม" }).hasAttribute("disabled")).toBe(true);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "ยกเลิกการทดสอบ" })));
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("ยกเลิกแล้ว · ข้อความบางส่วน"));
    expect(bridge.commands("cancel_api_request")).toEqual([{ requestId: kId }]);
    expect(screen.getByLabelText("คำตอบจาก AI โดยตรง").textContent).toContain("รอคำตอบ…");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("keeps the partial answer and shows the failure of the probe", async () => {
    bridge.handlers.probe_question = (args) => {
      bridge.channel(args).send({ streamId: kId, sequence: 0, event: "delta", text: "ครึ่ง" });
      throw { status: null, code: "PROVIDER_INCOMPLETE", message: "Provider ยังไม่ส่งคำตอบครบ; ไม่มี retry", outcome: "unknown" };
    };
    show();
    fireEvent.change(field(), { target: { value: "q" } });
    fireEvent.click(runButton());
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("ข้อความบางส่วน · ยังไม่สำเร็จ"));
    expect(screen.getByRole("alert").textContent).toContain("Provider ยังไม่ส่งคำตอบครบ");
  });

  it("hands the exact question to the chat composer", () => {
    const { compare } = show();
    fireEvent.change(field(), { target: { value: "  เทียบ\n" } });
    fireEvent.click(compareButton());
    expect(compare).toHaveBeenCalledWith("  เทียบ\n");
  });

  it.each([
    [12.6, "13 ms"],
    [0, "0 ms"],
    [null, "—"],
    [undefined, "—"],
  ])("shows the time %s as %s", (value, text) => {
    expect(probeTime(value)).toBe(text);
  });
});
