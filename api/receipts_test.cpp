/*
 * Checks how an HTTP status and a JSON body become a core::ApiError: its code, its user-facing
 * text, its outcome, and the status and body carried along. A table of cases drives
 * classify_error_receipt with bodies that differ from an accepted one in a small detail, so the
 * rows pin where recognition ends and the generic HTTP_ERROR begins. The later tests cover the
 * length limit on guidance text, the gateway handling that classify_answer_receipt adds, and the
 * quota scope read from a 429 body. Body and text constants at namespace scope are shared by the
 * table and the later tests, so changing one can move several expectations.
 */
#include "api/receipts.hpp"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

using core::Json;

constexpr std::string_view kCtx = kExchangeContext;
// The generic error is expected to show the very context passed in as kCtx. It is an owned copy
// because ReceiptCase::text is a std::string, which a string_view does not convert to implicitly.
const std::string kHttpError = std::string(kExchangeContext);

// The body pointer does not own its text, so whatever it points to must outlive the registered
// cases. The expected text is owned because some rows build it at run time with src_text().
struct ReceiptCase {
  const char* name;
  std::uint16_t status;
  const char* body;  // JSON text, or nullptr for no body
  const char* code;
  std::string text;  // what follows "HTTP <status>: "
};

class Receipts : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(Receipts, ClassifiesByExactShape) {
  const auto& c = GetParam();
  std::optional<Json> body;
  // A nullptr row leaves the optional empty, which is a different input from a body holding JSON
  // null.
  if (c.body) body = Json::parse(c.body);
  core::ApiError e = classify_error_receipt(c.status, body, kCtx);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, "HTTP " + std::to_string(c.status) + ": " + c.text);
  EXPECT_EQ(e.outcome, "response_received");
  EXPECT_EQ(e.status, c.status);
  // The body must come back as it was given, including when it was absent or not recognised.
  EXPECT_EQ(e.body, body);
}

// The wait is shown because everything agrees: MINUTE in both the message and the diagnostic,
// provider_called false, and a whole number of seconds. The quota_scope test reads this body too.
const std::string kMinuteDiag45 =
    R"({"error": {"code": "RATE_LIMITED", "message": "MINUTE request quota exceeded"},
        "rate_limit_diagnostic": {"authority": "NATIVE_KOVRA_RATE_LIMIT", "scope": "MINUTE",
                                  "retry_after_seconds": 45, "provider_called": false}})";

// The caller's text is pasted straight after a trailing comma, so it must be at least one complete
// JSON member. For example, "retry_after_seconds": 30 ends the text as "provider_called": false,
// "retry_after_seconds": 30}}, closing the diagnostic and then the whole body.
std::string with_diag(const std::string& field_json) {
  return R"({"error": {"code": "RATE_LIMITED", "message": "DAY request quota exceeded"},
             "rate_limit_diagnostic": {"authority": "NATIVE_KOVRA_RATE_LIMIT", "scope": "DAY",
                                       "provider_called": false, )" +
         field_json + "}}";
}
// A diagnostic that fails a check costs the reader the number of seconds, not the classification:
// the code stays RATE_LIMITED and the day is still named from the message. Rows expecting this
// text have a wait of 0, 86401 or 30.0, provider_called true, or a MINUTE scope beside a DAY
// message.
const std::string kDayGeneric =
    "คำขอเกินโควต้าของ Kovra ต่อวัน ยังไม่ได้เรียก AI · รอให้พ้นช่วงจำกัดคำขอก่อนลองใหม่; ไม่มี automatic retry";

// Must stay above kCases: src() reads this template while that array is being initialised, and
// namespace-scope objects in one source file are initialised in order of definition.
const std::string k409 = R"({"error": {"code": "AI_SOURCE_REQUEST_INVALID"},
    "source_request_diagnostic": {"reason": "%R", "field": "%F"}})";
// Each marker is two characters long, hence the 2. The values go in without JSON escaping, so they
// must not contain quotes or backslashes. The reason is filled in first, so a reason containing %F
// would catch the second replacement. If a marker were missing from the template, find would
// return npos and replace would throw std::out_of_range.
std::string src(const std::string& reason, const std::string& field) {
  std::string s = k409;
  s.replace(s.find("%R"), 2, reason);
  s.replace(s.find("%F"), 2, field);
  return s;
}
// An accepted reason and field appear verbatim in the text. The rows show which fields pass: an
// index of one or two digits does, as in [7] or [12].path, while [1234].path and [].path fall back
// to HTTP_ERROR. Empty brackets are still accepted in source_requests[].path/content_hash.
std::string src_text(const std::string& reason, const std::string& field) {
  return "คำขอส่วนโค้ดจาก AI ไม่ผ่านการตรวจ: " + reason + " · ฟิลด์ " + field +
         "; ยังไม่เริ่มแก้ไฟล์ ไม่มี automatic retry";
}

// The guidance message becomes the user's text as it stands. A similar body with automatic_retry
// true is expected to fall back to HTTP_ERROR.
const std::string kProvider502 = R"({"error": {"code": "PROVIDER_TIMEOUT"}, "automatic_retry": false,
    "server_failure_guidance": {"authority": "SERVER_PROVIDER_FAILURE", "message": "ลองใหม่ภายหลัง"}})";
// The empty guidance is deliberate input: the row with status 424 expects the message to end right
// after "HTTP 424: " and the code to be kept. The same body with status 502 falls back to
// HTTP_ERROR, so the status takes part in the match.
const std::string kClassifier424 = R"({"error": {"code": "AI_INTENT_PROVIDER_TIMEOUT"}, "phase": "classifier",
    "worker_called": false, "automatic_retry": false,
    "server_failure_guidance": {"authority": "SERVER_CLASSIFIER_FAILURE", "message": ""}})";
// The bodies that lead to this text hold nothing but the error code, so the wording comes from the
// classifier and not from the service. It is expected for 502 and 422, but not for 500.
const std::string kFormat = "คำตอบจำแนกจาก AI ไม่ผ่านการตรวจ Kovra จึงยังไม่เริ่มงาน; ไม่มี automatic retry";
const std::string kNonJson =
    R"({"request_id": null, "transport_diagnostic": {"response_format": "NON_JSON", "content_type": "HTML", "edge_ray": null}})";
// Expected from classify_error_receipt whatever the status of the row: 500, 429 or 302. For a
// gateway status, classify_answer_receipt keeps the same code but replaces this text.
const std::string kUnavailable =
    "ได้รับ HTTP error แต่ไม่มีรายละเอียด JSON จาก Kovra จึงยังระบุสาเหตุไม่ได้; ไม่มี automatic retry";

// Keep the strings alive for the parameter table.
const std::string kCases[] = {
    kMinuteDiag45,
    R"({"error": {"code": "DESKTOP_RATE_LIMITED", "message": "DESKTOP_DAY request quota exceeded"}})",
    with_diag(R"("retry_after_seconds": 30)"),
    with_diag(R"("retry_after_seconds": 0)"),
    with_diag(R"("retry_after_seconds": 86401)"),
    with_diag(R"("retry_after_seconds": 30.0)"),
    R"({"error": {"code": "RATE_LIMITED", "message": "DAY request quota exceeded"},
        "rate_limit_diagnostic": {"authority": "NATIVE_KOVRA_RATE_LIMIT", "scope": "DAY",
                                  "provider_called": true, "retry_after_seconds": 30}})",
    R"({"error": {"code": "RATE_LIMITED", "message": "DAY request quota exceeded"},
        "rate_limit_diagnostic": {"authority": "NATIVE_KOVRA_RATE_LIMIT", "scope": "MINUTE",
                                  "provider_called": false, "retry_after_seconds": 30}})",
    R"({"error": {"code": "RATE_LIMITED", "message": "HOUR request quota exceeded"}})",
    src("UNKNOWN_FILE_ID", "source_requests[12].path"),
    src("UNKNOWN_FILE_ID", "source_requests[1234].path"),
    src("UNKNOWN_FILE_ID", "source_requests[].path"),
    src("unknown_file_id", "catalogue_id"),
    src("EMPTY_OR_DUPLICATE_FILE_SCOPES", "source_requests[].path/content_hash"),
    src("MISSING_SCOPES", "source_requests[7]"),
    kProvider502,
    R"({"error": {"code": "PROVIDER_TIMEOUT"}, "automatic_retry": true,
        "server_failure_guidance": {"authority": "SERVER_PROVIDER_FAILURE", "message": "x"}})",
    R"({"error": {"code": "AI_INTENT_FORMAT_INVALID"}})",
    kClassifier424,
    R"({"error": {"code": "RAW_IMPORT_REJECTED", "message": "ไฟล์ไม่ใช่ draft"}})",
    R"({"error": {"code": "RAW_IMPORT_REJECTED", "message": " \u3000\n"}})",
    R"({"error": {"code": "PROJECT_FOLDER_REQUIRED", "message": ""}})",
    R"({"error": {"code": "KOVRA_LANGUAGE_UNSUPPORTED", "message": "ภาษานี้ยังไม่รองรับ"}})",
    R"({"warnings": ["KOVRA_EMPTY_PLAN"], "server_error": "   "})",
    R"({"warnings": ["KOVRA_EMPTY_PLAN"], "server_error": "แผนว่าง"})",
    R"({"warnings": ["short_note_x", "SHORT_NOTE_2", "SHORT_NOTE_TOO_LONG"], "server_error": "note"})",
    R"({"warnings": ["SHORT_NOTE_TOO_LONG"], "server_error": "note"})",
    R"({"warnings": ["EVK_INVALID"], "server_error": ""})",
    kNonJson,
    R"({"error": {"code": "SOMETHING"}})",
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Receipts,
    ::testing::Values(
        ReceiptCase{"no_body", 500, nullptr, "HTTP_ERROR", kHttpError},
        ReceiptCase{"minute_with_wait", 429, kCases[0].c_str(), "RATE_LIMITED",
                    "คำขอเกินโควต้าของ Kovra ต่อนาที ยังไม่ได้เรียก AI · รออีก 45 วินาที แล้วกดลอง Fix Error อีกครั้ง; ไม่มี "
                    "automatic retry"},
        ReceiptCase{"desktop_day_without_diag", 429, kCases[1].c_str(), "DESKTOP_RATE_LIMITED",
                    "คำขอตรวจสถานะเกินโควต้าของ Kovra ต่อวัน ยังไม่ได้เรียก AI · รอให้พ้นช่วงจำกัดคำขอก่อนลองใหม่; ไม่มี "
                    "automatic retry"},
        ReceiptCase{"day_30s", 429, kCases[2].c_str(), "RATE_LIMITED",
                    "คำขอเกินโควต้าของ Kovra ต่อวัน ยังไม่ได้เรียก AI · รออีก 30 วินาที แล้วกดลอง Fix Error อีกครั้ง; ไม่มี "
                    "automatic retry"},
        ReceiptCase{"retry_zero", 429, kCases[3].c_str(), "RATE_LIMITED", kDayGeneric},
        ReceiptCase{"retry_too_big", 429, kCases[4].c_str(), "RATE_LIMITED", kDayGeneric},
        ReceiptCase{"retry_fraction", 429, kCases[5].c_str(), "RATE_LIMITED", kDayGeneric},
        ReceiptCase{"provider_called", 429, kCases[6].c_str(), "RATE_LIMITED", kDayGeneric},
        ReceiptCase{"scope_differs", 429, kCases[7].c_str(), "RATE_LIMITED", kDayGeneric},
        ReceiptCase{"unknown_quota_message", 429, kCases[8].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"source_request", 409, kCases[9].c_str(), "AI_SOURCE_REQUEST_INVALID",
                    src_text("UNKNOWN_FILE_ID", "source_requests[12].path")},
        ReceiptCase{"four_digit_index", 409, kCases[10].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"empty_index", 409, kCases[11].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"lower_case_reason", 409, kCases[12].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"named_field", 409, kCases[13].c_str(), "AI_SOURCE_REQUEST_INVALID",
                    src_text("EMPTY_OR_DUPLICATE_FILE_SCOPES", "source_requests[].path/content_hash")},
        ReceiptCase{"index_without_suffix", 409, kCases[14].c_str(), "AI_SOURCE_REQUEST_INVALID",
                    src_text("MISSING_SCOPES", "source_requests[7]")},
        ReceiptCase{"provider_guidance", 502, kCases[15].c_str(), "PROVIDER_TIMEOUT", "ลองใหม่ภายหลัง"},
        ReceiptCase{"provider_retried", 502, kCases[16].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"format_on_502", 502, kCases[17].c_str(), "AI_INTENT_FORMAT_INVALID", kFormat},
        ReceiptCase{"format_on_422", 422, kCases[17].c_str(), "AI_INTENT_FORMAT_INVALID", kFormat},
        ReceiptCase{"format_not_on_500", 500, kCases[17].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"classifier_empty_guidance", 424, kCases[18].c_str(), "AI_INTENT_PROVIDER_TIMEOUT", ""},
        ReceiptCase{"classifier_on_wrong_status", 502, kCases[18].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"raw_import", 400, kCases[19].c_str(), "RAW_IMPORT_REJECTED", "ไฟล์ไม่ใช่ draft"},
        ReceiptCase{"raw_import_blank", 400, kCases[20].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"project_folder_blank_allowed", 409, kCases[21].c_str(), "PROJECT_FOLDER_REQUIRED", ""},
        ReceiptCase{"language", 422, kCases[22].c_str(), "KOVRA_LANGUAGE_UNSUPPORTED", "ภาษานี้ยังไม่รองรับ"},
        ReceiptCase{"empty_plan_blank", 422, kCases[23].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"empty_plan", 422, kCases[24].c_str(), "KOVRA_EMPTY_PLAN", "แผนว่าง"},
        ReceiptCase{"special_warning_skips_lower_and_digits", 422, kCases[25].c_str(), "SHORT_NOTE_TOO_LONG",
                    "note"},
        ReceiptCase{"special_warning_not_on_400", 400, kCases[26].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"special_warning_blank_error", 422, kCases[27].c_str(), "HTTP_ERROR", kHttpError},
        ReceiptCase{"non_json_500", 500, kCases[28].c_str(), "ERROR_RECEIPT_UNAVAILABLE", kUnavailable},
        ReceiptCase{"non_json_429", 429, kCases[28].c_str(), "ERROR_RECEIPT_UNAVAILABLE", kUnavailable},
        ReceiptCase{"non_json_302", 302, kCases[28].c_str(), "ERROR_RECEIPT_UNAVAILABLE", kUnavailable},
        ReceiptCase{"unknown_code", 500, kCases[29].c_str(), "HTTP_ERROR", kHttpError}),
    [](const auto& info) { return std::string(info.param.name); });

// This Thai letter takes three bytes in UTF-8, so 3000 of them make 9000 bytes and the expected
// 2048 make 6144. A cut at 2048 bytes would keep 682 letters and split the next one, leaving
// invalid UTF-8.
TEST(ReceiptTexts, GuidanceIsCutToCharactersNotBytes) {
  std::string thai;
  for (int i = 0; i < 3000; ++i) thai += "ก";
  Json body = Json::parse(kProvider502);
  // Just the message is replaced, so the body still matches as provider guidance and the limit is
  // what gets tested.
  body["server_failure_guidance"]["message"] = thai;
  core::ApiError e = classify_error_receipt(502, body, kCtx);
  std::string expected;
  for (int i = 0; i < 2048; ++i) expected += "ก";
  // Nothing marks the cut, and the "HTTP 502: " prefix does not count towards the 2048 characters.
  EXPECT_EQ(e.message, "HTTP 502: " + expected);
}

// What a front end answers with a gateway status when the service's answer never came (an HTML page,
// a JSON of another shape than the service's error record) says that the front end answered and that
// whether the service got the request is not known; the service's own records on the same statuses,
// and a page on any other status, stay as the receipt rules have them.
TEST(ReceiptTexts, AGatewayStatusWithoutAReceiptOfTheServiceIsTheFrontEndsAnswer) {
  // There is no column for the text, since the expected message follows from the outcome. The two
  // 503 rows share the code HTTP_ERROR, so the outcome is what tells a balancer's JSON from the
  // service's own record with an unrecognised code.
  const struct {
    const char* name;
    std::uint16_t status;
    std::string body;
    const char* code;
    const char* outcome;
  } cases[] = {
      {"a proxy's 502 page", 502, kNonJson, "ERROR_RECEIPT_UNAVAILABLE", "unknown"},
      {"a balancer's 503 JSON", 503, R"({"message": "no healthy upstream"})", "HTTP_ERROR", "unknown"},
      {"the service's own 503", 503, R"({"error": {"code": "UPSTREAM_UNAVAILABLE", "message": "busy"}})",
       "HTTP_ERROR", "response_received"},
      {"a 504 page", 504, kNonJson, "ERROR_RECEIPT_UNAVAILABLE", "unknown"},
      {"the service's provider failure", 502, kProvider502, "PROVIDER_TIMEOUT", "response_received"},
      {"the service's format refusal", 502, R"({"error": {"code": "AI_INTENT_FORMAT_INVALID"}})",
       "AI_INTENT_FORMAT_INVALID", "response_received"},
      {"a page with 500", 500, kNonJson, "ERROR_RECEIPT_UNAVAILABLE", "response_received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = Json::parse(c.body);
    const core::ApiError answer = classify_answer_receipt(c.status, body, kCtx);
    // The plain classification of the same input serves as the reference: where no front end is
    // assumed, both functions must give the same message.
    const core::ApiError receipt = classify_error_receipt(c.status, body, kCtx);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, body);
    // The expected outcome doubles as the sign of a front end's answer. The string_view makes this
    // a comparison of characters; comparing two const char* would compare addresses.
    const bool front_end = std::string_view(c.outcome) == "unknown";
    EXPECT_EQ(answer.message,
              front_end ? "HTTP " + std::to_string(c.status) + ": " + std::string(kGatewayAnswerText)
                        : receipt.message);
  }
}

TEST(ReceiptTexts, QuotaScopeNeedsStatus429AndAnExactPair) {
  const Json minute = Json::parse(kMinuteDiag45);
  EXPECT_EQ(quota_scope(429, minute), "MINUTE");
  // The same body that gives MINUTE for 429 gives nothing for 503.
  EXPECT_EQ(quota_scope(503, minute), std::nullopt);
  // Code and message must belong together: DESKTOP_RATE_LIMITED is recognised in the table with
  // "DESKTOP_DAY request quota exceeded", but the plain DAY wording belongs with RATE_LIMITED.
  EXPECT_EQ(quota_scope(429, Json::parse(R"({"error": {"code": "DESKTOP_RATE_LIMITED",
                                               "message": "DAY request quota exceeded"}})")),
            std::nullopt);
}

}  // namespace
}  // namespace kovra::api
