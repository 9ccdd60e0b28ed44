// The runtime panel's failure line says that the service answered only of a failure that says so of
// its own request, in the same words for every such failure, and once.
import { describe, expect, it } from "vitest";
import { kAnswerRefusedText } from "../errors/errorMessage";
import { refusedAnswer } from "../test/networkFailures";
import { failureLine } from "./failureLine";

describe("failureLine", () => {
  it.each<[string, unknown, string]>([
    [
      "an answer that was not JSON",
      { status: 200, code: "INVALID_JSON", message: "Kovra ตอบ JSON ไม่ถูกต้อง", outcome: "response_received", body: null },
      `HTTP 200 · INVALID_JSON · Kovra ตอบ JSON ไม่ถูกต้อง · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
    ],
    [
      "an error status",
      { status: 502, code: "UPSTREAM", message: "bad gateway", outcome: "response_received", body: null },
      `HTTP 502 · UPSTREAM · bad gateway · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
    ],
    [
      "a refusal of the answer the native side marked",
      refusedAnswer("INVALID_INPUT", "Server runtime execution observations binding ไม่ตรง"),
      `INVALID_INPUT · Server runtime execution observations binding ไม่ตรง · ${kAnswerRefusedText} · ผลคำขอ: response_received`,
    ],
    // A local refusal after an earlier request of the same press was answered: no answer of its own.
    [
      "a local refusal after an answered request",
      { status: null, code: "PROJECT_CHANGED", message: "โปรเจกต์เปลี่ยนแล้ว", outcome: "response_received", body: null },
      "PROJECT_CHANGED · โปรเจกต์เปลี่ยนแล้ว · ผลคำขอ: response_received",
    ],
    ["a plain refusal of the desktop", "โฟลเดอร์โปรเจกต์ให้ผู้ใช้ทุกคนเขียนได้", "โฟลเดอร์โปรเจกต์ให้ผู้ใช้ทุกคนเขียนได้"],
  ])("%s", (_name, failure, line) => {
    expect(failureLine(failure)).toBe(line);
  });
});
