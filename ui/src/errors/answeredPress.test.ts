// How a later failure of a press reads after its first command: a request that reached the service
// counts, answered or not, and only a press none of whose requests left the desktop says "not sent".
import { describe, expect, it } from "vitest";
import { refusedAnswer, unknownNetworkFailure, unknownNetworkText, unsentNetworkFailure } from "../test/networkFailures";
import { failureReach, pressCommands } from "./answeredPress";

const cause = "https://kovra.example: ใบรับรอง TLS ของ server หมดอายุแล้ว · ตรวจ Kovra server ใน Tools → Setting";
const unsent = unsentNetworkFailure(cause);
const unanswered = unknownNetworkFailure("https://kovra.example: การเชื่อมต่อขาดก่อนได้คำตอบ");
const refusal = { status: null, code: "INVALID_INPUT", message: "Project changed", outcome: "not_sent", body: null };
const serviceError = { status: 503, code: "SERVICE_UNAVAILABLE", message: "Kovra ไม่พร้อมชั่วคราว", outcome: "response_received", body: null };
// The runtime panel's decision refused after the service answered: the record the native side sends.
const decisionRefused = refusedAnswer("INVALID_INPUT", "Server authority response binding ไม่ตรง");

describe("a later failure of a press", () => {
  it.each<[string, { answer: unknown } | { fail: unknown }, unknown, unknown]>([
    ["after an answered command, a request never sent", { answer: {} }, unsent, { ...unsent, message: unknownNetworkText(cause), outcome: "unknown" }],
    ["after a request written and never answered", { fail: unanswered }, unsent, { ...unsent, message: unknownNetworkText(cause), outcome: "unknown" }],
    ["after the service refused with a status, a desktop refusal", { fail: serviceError }, refusal, { ...refusal, outcome: "response_received" }],
    ["after the runtime decision's answer was refused, a request never sent", { fail: decisionRefused }, unsent, { ...unsent, message: unknownNetworkText(cause), outcome: "unknown" }],
    ["after a request written and never answered, a desktop refusal", { fail: unanswered }, refusal, { ...refusal, outcome: "unknown" }],
    ["after a first request that was never sent", { fail: unsent }, unsent, unsent],
    ["after a first plain-text line that was never sent", { fail: unsent.message }, refusal, refusal],
    // A text is no record of how far a request got, whatever it says: only the native side's record tells.
    ["after a plain text that reads like an answer", { fail: "HTTP 503 · SERVICE_UNAVAILABLE · Kovra ไม่พร้อมชั่วคราว" }, refusal, refusal],
    ["after a plain text that reads like a request that may have arrived", { fail: unanswered.message }, unsent, unsent],
  ])("%s", async (_name, first, later, reads) => {
    const press = pressCommands();
    const firstReply = "answer" in first ? Promise.resolve(first.answer) : Promise.reject(first.fail);
    await press.command(firstReply).catch(() => undefined);
    await expect(press.command(Promise.reject(later))).rejects.toEqual(reads);
    expect(press.after(later)).toEqual(reads);
  });

  it.each<[string, unknown, string]>([
    ["a refusal of an answer", decisionRefused, "answered"],
    ["a service error with a status", serviceError, "answered"],
    ["a request written and never answered", unanswered, "sent"],
    ["a request never sent", unsent, "unsent"],
    ["a plain text, whatever its words", unanswered.message, "untold"],
    ["an error of the page", new Error("โปรเจกต์เปลี่ยนแล้ว กรุณาเลือกใหม่"), "untold"],
  ])("reads how far %s got from the native side's record alone", (_name, failure, reach) => {
    expect(failureReach(failure)).toBe(reach);
  });

  it("leaves the failed command's own failure as it came", async () => {
    const press = pressCommands();
    await expect(press.command(Promise.reject(unanswered))).rejects.toEqual(unanswered);
    expect(press.failed()).toBe(true);
    expect(press.reached()).toBe(true);
  });
});
