import { describe, expect, it } from "vitest";
import {
  errorAdvisory,
  errorMessage,
  rateLimitWait,
  rejectionMessage,
  syntaxFindingsText,
  workerFailureMessage,
} from "./errorMessage";

const webBody = (code: string, web: Record<string, unknown>) => ({ error: { code }, web_diagnostic: web });

describe("errorMessage", () => {
  const cases: { name: string; error: unknown; model?: string; text: string }[] = [
    {
      name: "service rate limit: status, code, message, outcome in order",
      error: { status: 429, code: "RATE_LIMITED", message: "ส่งคำขอถี่เกินไป", outcome: "response_received", body: null },
      text: "HTTP 429 · RATE_LIMITED · ส่งคำขอถี่เกินไป · ผลคำขอ: response_received",
    },
    { name: "plain text rejection as it came", error: "Command open_project not found", text: "Command open_project not found" },
    {
      name: "arguments the shell could not decode: what did not start, in Thai, never the shell's English",
      error: "invalid args `preflight` for command `check_saved_project`: missing required key",
      text: "ตรวจ syntax ยังไม่ได้เริ่ม: หน้าต่างส่งค่า preflight ให้คำสั่ง check_saved_project ไม่ถูกต้อง จึงไม่มีสิ่งใดถูกเปลี่ยน · แจ้งผู้ดูแล Kovra พร้อมข้อความนี้",
    },
    {
      name: "a command without a name of its own in the window is named as the command",
      error: "invalid args `runId` for command `runtime_ui_decision`: expected a string",
      text: "คำสั่ง runtime_ui_decision ยังไม่ได้เริ่ม: หน้าต่างส่งค่า runId ให้คำสั่ง runtime_ui_decision ไม่ถูกต้อง จึงไม่มีสิ่งใดถูกเปลี่ยน · แจ้งผู้ดูแล Kovra พร้อมข้อความนี้",
    },
    { name: "empty record", error: {}, text: "Kovra ไม่สำเร็จ" },
    { name: "page error object", error: new Error("เปิดได้ครั้งละ 24 ไฟล์"), text: "เปิดได้ครั้งละ 24 ไฟล์" },
    { name: "page cancellation", error: new DOMException("ยกเลิกแล้ว", "AbortError"), text: "ยกเลิกแล้ว" },
    {
      name: "request and edge ids that break their pattern are left out",
      error: {
        code: "NETWORK",
        message: "m",
        body: { request_id: "a".repeat(129), transport_diagnostic: { edge_ray: "has space" } },
      },
      text: "NETWORK · m",
    },
    {
      name: "request and edge ids within their pattern are shown",
      error: { code: "NETWORK", message: "m", body: { request_id: "req-1.2:3", transport_diagnostic: { edge_ray: "e_9" } } },
      text: "NETWORK · Request ID: req-1.2:3 · Edge ID: e_9 · m",
    },
    {
      name: "coding search timeout with its phase",
      error: {
        code: "X",
        message: "raw",
        body: webBody("CODE_WEB_SEARCH_FAILED", { phase: "SEARCH", reason: "WEB_SEARCH_TIMEOUT" }),
      },
      text: "CODE_WEB_SEARCH_FAILED · Phase: CODE_SEARCH · Reason: WEB_SEARCH_TIMEOUT · Native Search API หมดเวลา 8 วินาที",
    },
    {
      name: "provider HTTP reason names the status digits",
      error: { code: "WEB_SEARCH_FAILED", message: "raw", body: { web_diagnostic: { reason: "WEB_SEARCH_PROVIDER_HTTP_503" } } },
      text: "WEB_SEARCH_FAILED · Reason: WEB_SEARCH_PROVIDER_HTTP_503 · Search API ตอบ HTTP 503; ไม่มีการลองซ้ำอัตโนมัติ",
    },
    {
      name: "coding search rewrites the step that was not taken",
      error: { body: webBody("CODE_WEB_SEARCH_FAILED", { reason: "WEB_SEARCH_RESPONSE_INCOMPLETE" }) },
      text: "CODE_WEB_SEARCH_FAILED · Reason: WEB_SEARCH_RESPONSE_INCOMPLETE · Provider ส่งผลค้นเว็บไม่ครบ หยุดก่อน AI เขียนโค้ดต่อ",
    },
    {
      name: "search calls left out when one count is over the bound",
      error: {
        body: webBody("WEB_SEARCH_FAILED", {
          native_tool: "Kovra_web_search",
          provider_http_status: 502,
          calls: { items: 1, completed: 1, pending: 0, other: 0, limit: 128001 },
        }),
      },
      text:
        "WEB_SEARCH_FAILED · Tool: Kovra_web_search · Provider HTTP: 502 · " +
        "ค้นเว็บไม่สำเร็จ แต่ยังไม่มีรายละเอียดสาเหตุจาก Tool; ยังระบุไม่ได้ว่าเกี่ยวกับคีย์ เครือข่าย หรือผลค้นหา ไม่มีการลองซ้ำหรือเปลี่ยนโมเดลอัตโนมัติ",
    },
    {
      name: "search calls shown when all five counts are in bounds",
      error: {
        body: webBody("WEB_SEARCH_FAILED", {
          reason: "WEB_SEARCH_EMPTY_RESULTS",
          calls: { items: 2, completed: 1, pending: 0, other: 1, limit: 3 },
        }),
      },
      text:
        "WEB_SEARCH_FAILED · Reason: WEB_SEARCH_EMPTY_RESULTS · " +
        "Search calls: items=2, completed=1, pending=0, other=1, limit=3 · Search API ตอบสำเร็จแต่ไม่มีรายการผลค้น",
    },
    {
      name: "classifier format failure names reason and field",
      error: {
        status: 422,
        code: "X",
        body: { error: { code: "AI_INTENT_FORMAT_INVALID" }, classifier_diagnostic: { reason: "MISSING_FIELD", field: "kind" } },
      },
      text: "HTTP 422 · AI_INTENT_FORMAT_INVALID · MISSING_FIELD · AI ส่งคำตอบจำแนกมาไม่ครบ (ฟิลด์ kind); ยังไม่เริ่มแก้ไฟล์ และไม่มี automatic retry",
    },
    {
      name: "question-first reasons: unknown ones skipped",
      error: { body: { error: { code: "QUESTION_FIRST_ANSWER_INVALID" }, question_diagnostic: { reasons: ["EMPTY", 7, "NOPE", "TRUNCATED"] } } },
      text: "QUESTION_FIRST_ANSWER_INVALID · AI ไม่ส่งคำตอบ; คำตอบถูกตัดก่อนจบ",
    },
    {
      name: "non-empty folder for a new project",
      error: { code: "CREATE_NEW_REQUIRES_EMPTY_PROJECT", message: "x", outcome: "not_sent" },
      text: "โฟลเดอร์ที่เลือกมีไฟล์อยู่ ให้เลือกโฟลเดอร์เปล่าที่ไม่มีไฟล์",
    },
    {
      name: "provider 503 while classifying",
      error: { body: { error: { code: "AI_INTENT_PROVIDER_FAILED" }, provider_failure: { http_status: 503 } } },
      text: "ผู้ให้บริการโมเดลไม่พร้อมใช้งานชั่วคราว (Provider 503) ในขั้นจำแนก ยังไม่ได้เริ่มเขียนโค้ด สามารถลองใหม่ภายหลัง ไม่มี automatic retry หรือการสลับโมเดลอัตโนมัติ",
    },
    {
      name: "provider 429 for the busy free GLM model",
      model: "glm-4.7-flash",
      error: { body: { error: { code: "AI_INTENT_PROVIDER_FAILED" }, provider_failure: { http_status: 429, provider_code: "1305" } } },
      text: "GLM-4.7-Flash โหลดสูงชั่วคราว กรุณาลองภายหลังหรือเลือกใช้งานโมเดลอื่น",
    },
    {
      name: "worker failure supplies code and message",
      error: {
        code: "SERVER",
        message: "raw",
        outcome: "response_received",
        body: { warnings: ["KOVRA_REJECTED_AI_OUTPUT"], server_error: "Kovra block plan rejected: EMPTY_PLAN at line 12" },
      },
      text: "KOVRA_REJECTED_AI_OUTPUT · AI ส่งแผนโค้ดไม่ผ่านการตรวจ: EMPTY_PLAN · บรรทัด 12 จึงยังไม่มีไฟล์ถูกเปลี่ยน · ผลคำขอ: response_received",
    },
    { name: "a number", error: 42, text: "42" },
  ];
  for (const c of cases) {
    it(c.name, () => expect(errorMessage(c.error, c.model)).toBe(c.text));
  }
});

describe("workerFailureMessage", () => {
  const cases: { serverError: string; message: string }[] = [
    { serverError: "finish_reason=length", message: "คำตอบ AI ถูกตัดก่อนจบ จึงยังไม่มีแผนพร้อมบันทึก" },
    { serverError: "finish_reason=lengthy", message: "Kovra ปฏิเสธผลที่ AI ส่งมา จึงยังไม่มีแผนพร้อมบันทึก" },
    { serverError: "Unknown path src/x.rs", message: "AI เสนอไฟล์ใหม่นอกขอบเขตแก้ไขที่ Kovra อนุญาต จึงยังบันทึกไม่ได้" },
    {
      serverError: "Kovra block plan rejected: PATCH_OUTSIDE_TARGET_EXCERPT at line 3",
      message:
        "AI ส่งแผนโค้ดไม่ผ่านการตรวจ: PATCH_OUTSIDE_TARGET_EXCERPT · บรรทัด 3 จึงยังไม่มีไฟล์ถูกเปลี่ยน · ข้อความเดิมที่ AI ใช้ PATCH ไม่ผ่านเงื่อนไขการจับคู่กับส่วนโค้ดที่ได้รับสิทธิ์แก้ไข",
    },
  ];
  for (const c of cases) {
    it(c.serverError, () =>
      expect(workerFailureMessage({ warnings: ["KOVRA_REJECTED_AI_OUTPUT"], server_error: c.serverError })?.message).toBe(
        c.message,
      ),
    );
  }
  it("recognises nothing without a known warning", () => expect(workerFailureMessage({ warnings: ["OTHER"] })).toBeNull());
});

describe("small recognisers", () => {
  const limited = (overrides: Record<string, unknown> = {}, message = "MINUTE request quota exceeded") => ({
    status: 429,
    body: {
      error: { code: "RATE_LIMITED", message },
      rate_limit_diagnostic: {
        authority: "NATIVE_KOVRA_RATE_LIMIT",
        provider_called: false,
        scope: "MINUTE",
        retry_after_seconds: 30,
        ...overrides,
      },
    },
  });
  const rateCases: { name: string; error: unknown; wait: number | null }[] = [
    { name: "service minute limit", error: limited(), wait: 30 },
    { name: "provider was called", error: limited({ provider_called: true }), wait: null },
    { name: "scope of the desktop limit under the service code", error: limited({ scope: "DESKTOP_MINUTE" }), wait: null },
    { name: "message for another scope", error: limited({}, "DAY request quota exceeded"), wait: null },
    { name: "wait over a day", error: limited({ retry_after_seconds: 86401 }), wait: null },
  ];
  for (const c of rateCases) it(`rateLimitWait: ${c.name}`, () => expect(rateLimitWait(c.error)).toBe(c.wait));

  it("rejectionMessage reads only the service's rejection record", () => {
    expect(rejectionMessage({ authority: "SERVER_RESULT_REJECTION", message: "ไม่ผ่าน" })).toBe("ไม่ผ่าน");
    expect(rejectionMessage({ authority: "OTHER", message: "ไม่ผ่าน" })).toBe("");
    expect(rejectionMessage({ authority: "SERVER_RESULT_REJECTION", message: "x".repeat(2049) })).toBe("");
  });

  it("syntaxFindingsText writes one line per finding and skips bad entries", () => {
    expect(
      syntaxFindingsText([
        { path: "src/a.py", line: 3, column: 7, message: "invalid syntax" },
        { path: "src/b.py", line: 0, message: "no line" },
        { path: 5, message: "bad path" },
      ]),
    ).toBe("src/a.py · บรรทัด 3 · คอลัมน์ 7: invalid syntax\nsrc/b.py: no line");
    expect(syntaxFindingsText("not a list")).toBe("");
  });

  it("errorAdvisory reads the model advisory of the body", () => {
    const advisory = { code: "MODEL_UPGRADE_SUGGESTED", reason: "CODE_COMPILE_FAILED", message: "ลองโมเดลที่ใหญ่กว่า" };
    expect(errorAdvisory({ body: { model_advisory: advisory } })).toBe("MODEL_UPGRADE_SUGGESTED · ลองโมเดลที่ใหญ่กว่า");
    expect(errorAdvisory({ body: { model_advisory: { ...advisory, reason: "OTHER" } } })).toBe("");
  });
});
