// Turns every failure the page meets into the one line of text the user sees. The line is meant for
// diagnosis: what happened (Thai), the HTTP status, the code, the ids and the web-search figures,
// joined by " · ". Everything read from a failure is type-checked and bounded first, because the
// record may come from the service and must never break the page or smuggle odd text into it.

import { kZaiBrand } from "../connection/profiles";
import { argumentFailureText } from "./argumentFailure";

type Rec = Record<string, unknown>;

function isRecord(value: unknown): value is Rec {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function field(value: unknown, key: string): unknown {
  return isRecord(value) ? value[key] : undefined;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function matches(value: unknown, pattern: RegExp): value is string {
  return typeof value === "string" && pattern.test(value);
}

function isIntIn(value: unknown, min: number, max: number): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

const kCodePattern = /^[A-Z0-9_]{1,128}$/;
const kReasonPattern = /^[A-Z0-9_]{1,64}$/;
const kIdPattern = /^[A-Za-z0-9_.:-]{1,128}$/;
const kHttpReasonPattern = /^WEB_SEARCH_PROVIDER_HTTP_[1-5][0-9]{2}$/;

const kCodeMessages: Record<string, string> = {
  WEB_REQUEST_UNSUPPORTED: "Provider นี้หรือคำขอเว็บนี้ยังไม่รองรับในรุ่นนี้ ยังไม่เรียก AI ขั้นทำงาน",
  CODE_WEB_SEARCH_FAILED: "ค้นเอกสารสำหรับเขียนโค้ดไม่สำเร็จ ไม่มีการลองซ้ำหรือเปลี่ยนโมเดลอัตโนมัติ",
  WEB_SEARCH_FAILED:
    "ค้นเว็บไม่สำเร็จ แต่ยังไม่มีรายละเอียดสาเหตุจาก Tool; ยังระบุไม่ได้ว่าเกี่ยวกับคีย์ เครือข่าย หรือผลค้นหา ไม่มีการลองซ้ำหรือเปลี่ยนโมเดลอัตโนมัติ",
  WEB_REQUEST_INVALID: "AI ส่งคำขอเว็บที่ไม่ผ่านสัญญา ยังไม่เรียก AI ขั้นทำงาน",
  WEB_BROWSER_MISSING: "ต้องมี Chrome หรือ Edge ในเครื่องเพื่อดูหน้าเว็บและจับภาพ Kovra ไม่ติดตั้งเอง",
  WEB_CAPTURE_FAILED: "เปิดหน้าเว็บหรือจับภาพไม่สำเร็จ ยังไม่เรียก AI ขั้นทำงาน",
  WEB_CAPTURE_TIMEOUT: "หน้าเว็บไม่พร้อมภายในเวลาที่กำหนด ยังไม่เรียก AI ขั้นทำงาน",
  WEB_QUESTION_FIRST_UNSUPPORTED:
    "การค้นเว็บพร้อมคำถามก่อนยืนยันงานไฟล์ยังไม่รองรับ กรุณาแยกคำขอค้นเว็บกับคำสั่งแก้ไฟล์",
  WEB_CACHE_SCOPE_INVALID: "หลักฐานเว็บเดิมหมดอายุหรือสิทธิ์ Server เปลี่ยน ล้าง cache เว็บแล้ว กรุณากดส่งใหม่",
  WEB_TOOLS_UNSUPPORTED: "Server ยังไม่รองรับ Native Tool Registry; ยังไม่เรียก Kovra_web_search",
  WEB_TOOLS_DISABLED: "การค้นและอ่านเว็บถูกปิดที่ Server",
};

const kWebReasons: Record<string, string> = {
  WEB_SEARCH_KEY_MISSING: `ยังไม่ได้ตั้งคีย์ ${kZaiBrand} สำหรับ Search API; ยังไม่เริ่มค้น`,
  WEB_DNS_FAILED: "Native tool ตรวจ DNS ของ Search API ไม่สำเร็จ",
  WEB_PRIVATE_ADDRESS_DENIED: "Native tool ปฏิเสธ DNS ที่ชี้ไปเครือข่ายส่วนตัว",
  WEB_TRANSPORT_INVALID: "Native tool สร้างการเชื่อมต่อไม่ได้",
  WEB_SEARCH_NETWORK_FAILED: "Native tool เชื่อมต่อ Search API ไม่สำเร็จ",
  WEB_CONNECTION_ADDRESS_INVALID: "IP ที่เชื่อมต่อจริงไม่ตรงกับ IP สาธารณะที่ตรวจไว้",
  WEB_SEARCH_PROVIDER_HTTP: "Search API ตอบ HTTP error; ดู Provider HTTP เพื่อระบุสาเหตุ",
  WEB_SEARCH_RESPONSE_TOO_LARGE: "ผลค้นเกินขนาด 1 MiB ที่กำหนด",
  WEB_SEARCH_BODY_FAILED: "อ่านผลค้นไม่ครบ ไม่มี automatic retry",
  WEB_SEARCH_TIMEOUT: "Native Search API หมดเวลา 8 วินาที",
  WEB_SEARCH_PROVIDER_TIMEOUT: "ค้นเว็บหมดเวลา 8 วินาที; ไม่มีการลองซ้ำอัตโนมัติ",
  WEB_SEARCH_PROVIDER_AUTH_FAILED:
    "Search API ไม่ยอมรับคีย์ของ Provider; การใช้แชทได้ไม่ได้ยืนยันสิทธิ์ Search API",
  WEB_SEARCH_MODEL_UNSUPPORTED:
    "Provider ไม่พบหรือไม่อนุญาตโมเดลนี้บน Search API; ไม่มีการเปลี่ยนโมเดลอัตโนมัติ",
  WEB_SEARCH_PROVIDER_PERMISSION_DENIED: "บัญชีถูกปฏิเสธสิทธิ์ Search API",
  WEB_SEARCH_PROVIDER_REQUEST_UNSUPPORTED: "Search API ไม่รองรับพารามิเตอร์ที่ส่ง ยังไม่เริ่ม AI ขั้นตอบ",
  WEB_SEARCH_PROVIDER_QUOTA: "โควตาหรือเครดิต Search API ไม่เพียงพอ",
  WEB_SEARCH_PROVIDER_RATE_LIMIT: "Search API จำกัดจำนวนคำขอ; ไม่มีการลองซ้ำอัตโนมัติ",
  WEB_SEARCH_PROVIDER_CONNECT_FAILED: "เชื่อมต่อ Search API ไม่สำเร็จ",
  WEB_SEARCH_PROVIDER_UNREACHABLE: "ส่งคำขอ Search API ไม่สำเร็จ",
  WEB_SEARCH_RESPONSE_INCOMPLETE: "Provider ส่งผลค้นเว็บไม่ครบ ยังไม่เริ่ม AI ขั้นตอบ",
  WEB_NO_VERIFIED_CITATIONS: "ค้นเว็บสำเร็จ แต่ไม่พบ URL อ้างอิงที่ตรวจผ่าน จึงยังสร้างคำตอบไม่ได้",
  WEB_SEARCH_EMPTY_RESULTS: "Search API ตอบสำเร็จแต่ไม่มีรายการผลค้น",
  WEB_NO_USABLE_SEARCH_RESULTS: "ผลค้นไม่มีแหล่งอ้างอิงที่ตรวจผ่าน ยังไม่เริ่ม AI ขั้นตอบ",
  WEB_SEARCH_CALL_BUDGET_INVALID: "ผลตอบไม่ได้ยืนยันการค้นครบตามจำนวนที่อนุญาต ยังไม่เริ่ม AI ขั้นตอบ",
  WEB_SEARCH_RESPONSE_LIMIT: "ผลค้นเกินขนาดที่ gateway อนุญาต",
  WEB_SEARCH_PROVIDER_UNSUPPORTED: "Provider นี้ยังไม่รองรับ Search API ในรุ่นนี้",
  WEB_PROVIDER_ENDPOINT_INVALID: "ปลายทาง Search API ไม่ถูกต้อง",
  WEB_CLIENT_FAILED: "สร้าง HTTP client สำหรับ Search API ไม่สำเร็จ",
  WEB_SEARCH_RESPONSE_INVALID: "รูปแบบผลค้นจาก Provider ไม่ถูกต้อง",
  WEB_SEARCH_RESPONSE_INTERRUPTED: "ผลค้นขาดช่วงก่อนจบ",
  WEB_PROVIDER_DNS_FAILED: "ตรวจ DNS ของ Search API ไม่สำเร็จ",
  WEB_PROVIDER_DNS_DENIED: "DNS ของ Search API ชี้ไปยัง address ที่ gateway ไม่อนุญาต",
};

const kClassifierReasons: Record<string, string> = {
  TOO_LARGE: "AI ส่งผลจำแนกเกินขนาดที่กำหนด ผลนี้ยังใช้เริ่มเขียนโค้ดไม่ได้",
  MISSING_FIELD: "AI ส่งคำตอบจำแนกมาไม่ครบ",
  INVALID_DECISION: "AI ไม่ได้ระบุประเภทงานและการกระทำเป็นค่าที่ถูกต้อง",
  FIELD_TYPE: "รูปแบบฟิลด์ในคำตอบจำแนกไม่ถูกต้อง",
  INVALID_JSON: "คำตอบจำแนกจาก AI ไม่ใช่ JSON ที่ถูกต้อง",
  CONFLICTING_FIELDS: "คำตอบจำแนกจาก AI มีฟิลด์ขัดกัน",
  TRUNCATED: "คำตอบจำแนกจาก AI ถูกตัดก่อนจบ",
  EMPTY: "AI ส่งคำตอบจำแนกว่าง",
};

const kClassifierFields = new Set(["decision", "kind", "action", "needs_clarification", "question_first"]);

const kQuestionReasons: Record<string, string> = {
  CODE_BLOCK: "AI ส่งบล็อกโค้ดก่อนมีสิทธิ์ทำคำสั่ง",
  FILE_PLAN: "AI ส่งแผนไฟล์ก่อนมีสิทธิ์ทำคำสั่ง",
  EMPTY: "AI ไม่ส่งคำตอบ",
  TOO_LARGE: "คำตอบเกินขอบเขต",
  TRUNCATED: "คำตอบถูกตัดก่อนจบ",
};

function own<T>(table: Record<string, T>, key: unknown): T | undefined {
  return typeof key === "string" && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** A specific text for some provider failures met while classifying a request, or "". */
export function providerFailureMessage(error: unknown, model: string): string {
  const body = field(error, "body");
  if (field(field(body, "error"), "code") !== "AI_INTENT_PROVIDER_FAILED") return "";
  const failure = field(body, "provider_failure");
  const status = field(failure, "http_status");
  const providerCode = field(failure, "provider_code");
  if (status === 503) {
    return "ผู้ให้บริการโมเดลไม่พร้อมใช้งานชั่วคราว (Provider 503) ในขั้นจำแนก ยังไม่ได้เริ่มเขียนโค้ด สามารถลองใหม่ภายหลัง ไม่มี automatic retry หรือการสลับโมเดลอัตโนมัติ";
  }
  if (status === 401) {
    return "ผู้ให้บริการไม่ยอมรับ API key (HTTP 401) ตรวจ key ใน Setting ให้ตรงกับผู้ให้บริการที่เลือก; Anthropic โดยตรงต้องใช้ Anthropic API key ไม่ใช่ OpenRouter ยังไม่ได้สร้างโค้ด ไม่มี automatic retry";
  }
  if (status === 404) {
    return "ผู้ให้บริการไม่พบโมเดลหรือ endpoint ที่รองรับคำขอนี้ ยังไม่ได้สร้างโค้ด กรุณาเลือกโมเดลอื่นหรือตรวจความพร้อมของโมเดล ไม่มีการสลับโมเดลหรือ retry อัตโนมัติ";
  }
  if (status === 200 && providerCode === "PROVIDER_OUTPUT_TRUNCATED") {
    const name =
      model === "nvidia/nemotron-3.5-lightning:free"
        ? "Nemotron 3.5 Lightning"
        : model === "thinkingmachines/inkling:free"
          ? "Inkling"
          : "";
    if (name) return `${name} ตอบไม่ครบเพราะถึงขีดจำกัด token กรุณาลองภายหลังหรือเลือกใช้งานโมเดลอื่น`;
  }
  if (status === 429) {
    if (model === "glm-4.7-flash" && (providerCode === 1305 || providerCode === "1305")) {
      return "GLM-4.7-Flash โหลดสูงชั่วคราว กรุณาลองภายหลังหรือเลือกใช้งานโมเดลอื่น";
    }
    const name =
      model === "google/gemma-4-26b-a4b-it:free"
        ? "Gemma 4 26B"
        : model === "google/gemma-4-31b-it:free"
          ? "Gemma 4 31B"
          : "";
    if (name) return `${name} ถูกจำกัดคำขอจากผู้ให้บริการ กรุณาลองภายหลังหรือเลือกใช้งานโมเดลอื่น`;
  }
  return "";
}

const kBlockPlanPattern =
  /Kovra block plan rejected: (WRONG_REQUEST_OR_HEADER|INVALID_PLAN_FOOTER|INCOMPLETE_PLAN|INCOMPLETE_BLOCK|EMPTY_PLAN|UNKNOWN_TARGET|OPERATION_NOT_ALLOWED|PATCH_OUTSIDE_TARGET_EXCERPT|DUPLICATE_TARGET|TRAILING_CONTENT|MISSING_FRAMING_LF|EMPTY_SOURCE|OUTPUT_LIMIT|CHANGE_LIMIT|INVALID_OPERATION) at line ([1-9][0-9]{0,5})\b/;

/** The recognised worker failure of a reply body, or null. */
export function workerFailureMessage(body: unknown): { code: string; message: string } | null {
  const rawWarnings = field(body, "warnings");
  const warnings = Array.isArray(rawWarnings) ? rawWarnings : [];
  const serverError = text(field(body, "server_error"));
  const has = (code: string) => warnings.includes(code);
  if (has("AI_REPAIR_CONTEXT_REQUIRED")) {
    return {
      code: "AI_REPAIR_CONTEXT_REQUIRED",
      message:
        "ข้อมูลสำหรับซ่อมยังไม่ครบ หรือ AI รายงานว่าข้อมูลไม่พอ จึงยังไม่มีแผนแก้ไฟล์ · ต้องตรวจ context ก่อนส่งซ่อมใหม่ ไม่มีการเรียก AI ซ้ำอัตโนมัติ",
    };
  }
  if (has("KOVRA_REJECTED_AI_OUTPUT")) {
    const code = "KOVRA_REJECTED_AI_OUTPUT";
    if (serverError === "PROVIDER_UNEXPECTED_TOOL_CALL") {
      return {
        code,
        message:
          "Provider ส่ง tool-call แทนแผนไฟล์ KOVRA-PLAN จึงยังไม่มีไฟล์พร้อมบันทึก; ไม่เรียก tool และไม่มี automatic retry",
      };
    }
    let message = "Kovra ปฏิเสธผลที่ AI ส่งมา จึงยังไม่มีแผนพร้อมบันทึก";
    if (/finish_reason=(length|max_tokens)\b/.test(serverError)) {
      message = "คำตอบ AI ถูกตัดก่อนจบ จึงยังไม่มีแผนพร้อมบันทึก";
    } else if (serverError.includes("Unknown path")) {
      message = "AI เสนอไฟล์ใหม่นอกขอบเขตแก้ไขที่ Kovra อนุญาต จึงยังบันทึกไม่ได้";
    } else if (serverError.includes("Worker must return request_context or proposal JSON")) {
      message = "AI ส่งรูปแบบแผนแก้ไฟล์ไม่ถูกต้อง Kovra จึงยังไม่ให้บันทึก";
    } else if (serverError.includes("Worker requested more context")) {
      message = "AI ขอข้อมูลไฟล์เพิ่ม แต่คำขอนี้จบโดยยังไม่มีแผนแก้ไข";
    } else if (serverError.includes("not supplied by Kovra")) {
      message = "AI เสนอแก้ส่วนที่ยังไม่ได้รับสิทธิ์อ่านจาก Kovra จึงยังบันทึกไม่ได้";
    }
    const block = kBlockPlanPattern.exec(serverError);
    if (block) {
      message = `AI ส่งแผนโค้ดไม่ผ่านการตรวจ: ${block[1]} · บรรทัด ${block[2]} จึงยังไม่มีไฟล์ถูกเปลี่ยน`;
      if (block[1] === "PATCH_OUTSIDE_TARGET_EXCERPT") {
        message += " · ข้อความเดิมที่ AI ใช้ PATCH ไม่ผ่านเงื่อนไขการจับคู่กับส่วนโค้ดที่ได้รับสิทธิ์แก้ไข";
      }
    }
    return { code, message };
  }
  if (has("PROVIDER_REQUEST_FAILED")) {
    return { code: "PROVIDER_REQUEST_FAILED", message: "การเรียก Provider ไม่สำเร็จ จึงยังไม่ได้รับแผนแก้ไฟล์" };
  }
  if (has("SOURCE_EXCHANGE_UNAVAILABLE")) {
    return {
      code: "SOURCE_EXCHANGE_UNAVAILABLE",
      message: "รับข้อมูลไฟล์ที่ได้รับสิทธิ์ไม่สำเร็จ จึงยังทำงานต่อไม่ได้",
    };
  }
  if (has("KOVRA_PREFLIGHT_FAILED")) {
    return { code: "KOVRA_PREFLIGHT_FAILED", message: "Kovra หยุดระหว่างตรวจข้อมูลก่อนเรียก AI" };
  }
  return null;
}

function countsText(label: string, record: unknown, names: string[], max: number): string {
  if (!isRecord(record)) return "";
  const pairs: string[] = [];
  for (const name of names) {
    const value = record[name];
    if (!isIntIn(value, 0, max)) return "";
    pairs.push(`${name}=${value}`);
  }
  return `${label}: ${pairs.join(", ")}`;
}

function recordMessage(error: Rec, body: unknown, effectiveCode: string, webSearch: boolean): string {
  const web = field(body, "web_diagnostic");
  const reason = field(web, "reason");
  const coding = effectiveCode === "CODE_WEB_SEARCH_FAILED";
  if (webSearch) {
    const known = own(kWebReasons, reason);
    let webText = "";
    if (known !== undefined) webText = known;
    else if (matches(reason, kHttpReasonPattern)) {
      webText = `Search API ตอบ HTTP ${reason.slice(-3)}; ไม่มีการลองซ้ำอัตโนมัติ`;
    }
    if (webText) {
      return coding ? webText.replaceAll("ยังไม่เริ่ม AI ขั้นตอบ", "หยุดก่อน AI เขียนโค้ดต่อ") : webText;
    }
  }
  const coded = own(kCodeMessages, effectiveCode);
  if (coded !== undefined) return coded;
  const bodyCode = field(field(body, "error"), "code");
  if (bodyCode === "AI_INTENT_FORMAT_INVALID") {
    const diagnostic = field(body, "classifier_diagnostic");
    let result = own(kClassifierReasons, field(diagnostic, "reason")) ?? "คำตอบจำแนกจาก AI ไม่ผ่านการตรวจ";
    const fieldName = field(diagnostic, "field");
    if (typeof fieldName === "string" && kClassifierFields.has(fieldName)) result += ` (ฟิลด์ ${fieldName})`;
    return `${result}; ยังไม่เริ่มแก้ไฟล์ และไม่มี automatic retry`;
  }
  if (bodyCode === "QUESTION_FIRST_ANSWER_INVALID") {
    const reasons = field(field(body, "question_diagnostic"), "reasons");
    const known = (Array.isArray(reasons) ? reasons : [])
      .map((item) => own(kQuestionReasons, item))
      .filter((item): item is string => item !== undefined);
    return known.length > 0
      ? known.join("; ")
      : "คำตอบก่อนทำคำสั่งไม่ผ่านเงื่อนไข Kovra ยังไม่ออกสิทธิ์ทำคำสั่ง";
  }
  const worker = workerFailureMessage(body);
  if (worker) return worker.message;
  return text(error.message);
}

/** True for the page's own error objects, including DOM exceptions such as the cancellation error. */
function isPageError(error: unknown): error is { message: string } {
  return (
    error instanceof Error ||
    (typeof DOMException !== "undefined" && error instanceof DOMException)
  );
}

/**
 * Said of a failure whose record tells that the service answered its request and the desktop then
 * refused the answer (a binding that does not match): nothing was done with the answer.
 */
export const kAnswerRefusedText = "Kovra ตอบแล้ว แต่ Kovra Desktop ไม่รับคำตอบนี้ จึงยังไม่ได้ทำอะไร";

/**
 * Whether the failure's record says that the service answered the request whose answer the desktop
 * then refused. Its outcome may still read "not_sent" (the desktop did not act on the answer), but
 * the request did reach the service and was answered.
 */
export function serviceAnswered(error: unknown): boolean {
  return field(field(field(error, "body"), "reach_diagnostic"), "service_answered") === true;
}

/** The display text of any failure; `model` is the current profile's model id. */
export function errorMessage(error: unknown, model = ""): string {
  const provider = providerFailureMessage(error, model);
  if (provider) return provider;
  if (isPageError(error)) return error.message;
  const argument = argumentFailureText(error);
  if (argument !== null) return argument;
  if (!isRecord(error)) return String(error);

  const body = error.body;
  const bodyCode = field(field(body, "error"), "code");
  if ((bodyCode ?? error.code) === "CREATE_NEW_REQUIRES_EMPTY_PROJECT") {
    return "โฟลเดอร์ที่เลือกมีไฟล์อยู่ ให้เลือกโฟลเดอร์เปล่าที่ไม่มีไฟล์";
  }
  const effectiveCode = typeof bodyCode === "string" ? bodyCode : text(error.code);
  const webSearch = effectiveCode === "WEB_SEARCH_FAILED" || effectiveCode === "CODE_WEB_SEARCH_FAILED";
  const web = field(body, "web_diagnostic");
  const parts: string[] = [];

  if (typeof error.status === "number") parts.push(`HTTP ${error.status}`);
  if (matches(bodyCode, kCodePattern)) parts.push(bodyCode);
  else parts.push(workerFailureMessage(body)?.code ?? text(error.code));
  const classifierReason = field(field(body, "classifier_diagnostic"), "reason");
  if (matches(classifierReason, kReasonPattern)) parts.push(classifierReason);
  const requestId = field(body, "request_id");
  if (matches(requestId, kIdPattern)) parts.push(`Request ID: ${requestId}`);
  const edge = field(field(body, "transport_diagnostic"), "edge_ray");
  if (matches(edge, kIdPattern)) parts.push(`Edge ID: ${edge}`);
  if (webSearch) {
    if (field(web, "phase") === "SEARCH") {
      parts.push(effectiveCode === "CODE_WEB_SEARCH_FAILED" ? "Phase: CODE_SEARCH" : "Phase: SEARCH");
    }
    if (field(web, "native_tool") === "Kovra_web_search" || field(web, "search_backend") === "ZAI_SEARCH_V1") {
      parts.push("Tool: Kovra_web_search");
    }
    const reason = field(web, "reason");
    if (own(kWebReasons, reason) !== undefined || matches(reason, kHttpReasonPattern)) {
      parts.push(`Reason: ${reason as string}`);
    }
    const providerHttp = field(web, "provider_http_status");
    if (isIntIn(providerHttp, 100, 599)) parts.push(`Provider HTTP: ${providerHttp}`);
    parts.push(
      countsText("Search calls", field(web, "calls"), ["items", "completed", "pending", "other", "limit"], 128_000),
    );
    parts.push(
      countsText(
        "Search results",
        field(web, "results"),
        [
          "received",
          "checked",
          "accepted",
          "missing_link",
          "https_required",
          "private_url",
          "invalid_url",
          "empty_content",
          "duplicate",
        ],
        1_048_576,
      ),
    );
  }
  parts.push(recordMessage(error, body, effectiveCode, webSearch));
  // An answer the desktop refused is no request that stayed unsent: the line says it was answered.
  const answered = serviceAnswered(error);
  if (answered) parts.push(kAnswerRefusedText);
  const outcome = answered ? "response_received" : text(error.outcome);
  if (outcome) parts.push(`ผลคำขอ: ${outcome}`);

  const shown = parts.filter((part) => part !== "");
  return shown.length > 0 ? shown.join(" · ") : "Kovra ไม่สำเร็จ";
}

const kRateScopes: Record<string, string[]> = {
  RATE_LIMITED: ["MINUTE", "DAY"],
  DESKTOP_RATE_LIMITED: ["DESKTOP_MINUTE", "DESKTOP_DAY"],
};

/** Seconds to wait before sending again after the service's own rate limit, or null. */
export function rateLimitWait(error: unknown): number | null {
  if (field(error, "status") !== 429) return null;
  const body = field(error, "body");
  const diagnostic = field(body, "rate_limit_diagnostic");
  if (field(diagnostic, "authority") !== "NATIVE_KOVRA_RATE_LIMIT") return null;
  if (field(diagnostic, "provider_called") !== false) return null;
  const code = field(field(body, "error"), "code");
  const scope = field(diagnostic, "scope");
  const scopes = own(kRateScopes, code);
  if (!scopes || typeof scope !== "string" || !scopes.includes(scope)) return null;
  if (field(field(body, "error"), "message") !== `${scope} request quota exceeded`) return null;
  const seconds = field(diagnostic, "retry_after_seconds");
  return isIntIn(seconds, 1, 86_400) ? seconds : null;
}

/** The service's own rejection text of a result, or "". */
export function rejectionMessage(record: unknown): string {
  if (field(record, "authority") !== "SERVER_RESULT_REJECTION") return "";
  const message = field(record, "message");
  return typeof message === "string" && message.length <= 2048 ? message : "";
}

/** Syntax findings as one line each, or "" for anything that is not a list. */
export function syntaxFindingsText(list: unknown): string {
  if (!Array.isArray(list)) return "";
  const lines: string[] = [];
  for (const entry of list.slice(0, 32)) {
    const path = field(entry, "path");
    const message = field(entry, "message");
    if (typeof path !== "string" || path.length > 512) continue;
    if (typeof message !== "string" || message.length > 240) continue;
    let line = path;
    const row = field(entry, "line");
    if (isIntIn(row, 1, Number.MAX_SAFE_INTEGER)) line += ` · บรรทัด ${row}`;
    const column = field(entry, "column");
    if (isIntIn(column, 1, Number.MAX_SAFE_INTEGER)) line += ` · คอลัมน์ ${column}`;
    lines.push(`${line}: ${message}`);
  }
  return lines.join("\n");
}

/** The model advisory line that may follow a failure, or "". */
export function modelAdvisoryText(advisory: unknown): string {
  if (field(advisory, "code") !== "MODEL_UPGRADE_SUGGESTED") return "";
  const reason = field(advisory, "reason");
  if (reason !== "CODE_COMPILE_FAILED" && reason !== "AI_SOURCE_CONTRACT_FAILED") return "";
  const message = field(advisory, "message");
  if (typeof message !== "string" || message.length > 1000) return "";
  return `MODEL_UPGRADE_SUGGESTED · ${message}`;
}

export function errorAdvisory(error: unknown): string {
  return modelAdvisoryText(field(field(error, "body"), "model_advisory"));
}
