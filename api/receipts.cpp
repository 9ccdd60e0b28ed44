/*
 * Picks an error code and a Thai text for an HTTP status and optional JSON body through an ordered
 * chain of exact-shape rules, where the first rule that returns decides. classify_error_receipt
 * starts the chain: classify tries the rules tied to a status and hands what is left to
 * general_rules. The lookup helpers return pointers and views into the body, and a Verdict copies
 * what it keeps, so the body can be moved into the finished error afterwards.
 * classify_answer_receipt runs the same chain, then replaces message and outcome for a gateway
 * status without a service error code. Nothing is stored between calls.
 */
#include "api/receipts.hpp"

#include <algorithm>
#include <array>

#include "core/utf8.hpp"

namespace kovra::api {

namespace {

using core::Json;

// A non-object and an absent name both give null, so callers can probe a body of any shape. The
// pointer refers into `v` and must not outlive it.
const Json* member(const Json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// An empty `b` means a one-level lookup. With two names, a first member that is not an object ends
// in null through member.
const Json* path(const Json& v, std::string_view a, std::string_view b = {}) {
  const Json* m = member(v, a);
  if (!m || b.empty()) return m;
  return member(*m, b);
}

// The view points at the string held inside `v`; copy it before the body is moved or destroyed. A
// value of another type counts as absent, with no conversion.
std::optional<std::string_view> text_at(const Json& v, std::string_view a, std::string_view b = {}) {
  const Json* m = path(v, a, b);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

// An absent member matches neither true nor false, so a rule asking for `automatic_retry` false
// needs the service to have said so explicitly.
bool bool_is(const Json& v, std::string_view a, bool expected) {
  const Json* m = path(v, a);
  return m && m->is_boolean() && m->get<bool>() == expected;
}

bool text_is(const Json& v, std::string_view a, std::string_view b, std::string_view expected) {
  auto t = text_at(v, a, b);
  return t && *t == expected;
}

// The first n Unicode characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so a cut never lands
    // inside a character. For "aก" with n = 2, i goes 0, 1, 4: one byte for "a", three for "ก".
    // Combining marks count as characters of their own.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Blank: nothing left once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text) {
  // Scans forward and stops at the first character that is not white space, which gives the same
  // answer as trimming both ends without building a copy. Empty text is blank.
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t len;
    // The lead byte gives the sequence length and the top bits; each continuation byte adds six
    // more. E3 80 80 starts as 3, becomes 192, then 12288 = U+3000, an ideographic space. Relies
    // on valid UTF-8: a stray continuation byte would be taken as a two-byte lead.
    if (b < 0x80) {
      c = b, len = 1;
    } else if (b >= 0xF0) {
      c = b & 0x07, len = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F, len = 3;
    } else {
      c = b & 0x1F, len = 2;
    }
    // The size bound keeps a sequence cut off at the end of the text from being read past its last
    // byte.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Reasons that may be quoted in the shown text. Adjust the array size together with the list: a
// size larger than the list leaves empty views at the end, which would match an empty reason.
constexpr std::array<std::string_view, 14> kSourceReasons = {"UNKNOWN_SEED",
                                                             "MISSING_SCOPES",
                                                             "UNKNOWN_FILE_ID",
                                                             "CATALOGUE_MISMATCH",
                                                             "UNKNOWN_SECTION_ID",
                                                             "SOURCE_NOT_ALLOWED",
                                                             "INVALID_ALIAS_SHAPE",
                                                             "SCOPE_LIMIT_EXCEEDED",
                                                             "OVERLAPPING_SECTIONS",
                                                             "INVALID_REQUEST_SHAPE",
                                                             "UNKNOWN_OR_STALE_FILE",
                                                             "INVALID_CLASSIFIER_JSON",
                                                             "SOURCE_REQUESTS_NOT_ARRAY",
                                                             "EMPTY_OR_DUPLICATE_FILE_SCOPES"};

// Field names accepted as whole strings. Names carrying a number between the brackets are matched
// by check_indexed_field instead.
constexpr std::array<std::string_view, 9> kSourceFields = {"catalogue_id",
                                                           "source_requests",
                                                           "source_requests[]",
                                                           "classifier_response",
                                                           "source_requests[].file",
                                                           "source_requests[].seeds",
                                                           "source_requests[].seeds[]",
                                                           "source_requests[].sections[]",
                                                           "source_requests[].path/content_hash"};

// Accepted only with status 424 and the SERVER_CLASSIFIER_FAILURE authority.
constexpr std::array<std::string_view, 2> kClassifierCodes = {"AI_INTENT_PROVIDER_FAILED",
                                                              "AI_INTENT_PROVIDER_TIMEOUT"};
// Accepted only with status 502 and the SERVER_PROVIDER_FAILURE authority.
constexpr std::array<std::string_view, 3> kProviderCodes = {"PROVIDER_TIMEOUT", "PROVIDER_STREAM_FAILED",
                                                            "PROVIDER_TIMEOUT_BEFORE_CODE"};
constexpr std::array<std::string_view, 3> kLanguageCodes = {
    "KOVRA_LANGUAGE_UNSUPPORTED", "AI_LANGUAGE_SELECTION_INVALID", "KOVRA_LANGUAGE_CAPABILITY_INCOMPLETE"};

// Both strings are owned copies, so a verdict stays valid after the body it came from has been
// moved.
struct Verdict {
  std::string code;
  std::string text;
};

Verdict http_error(std::string_view context) { return {"HTTP_ERROR", std::string(context)}; }

// The seconds are shown only when the diagnostic names the same scope as the quota message and
// states that no provider was called. A mismatch, or a wait outside 1 to 86400, falls back to the
// sentence without a number.
std::string wait_text(const Json& body, const std::string& scope) {
  const Json* diag = member(body, "rate_limit_diagnostic");
  if (diag && text_is(*diag, "authority", {}, "NATIVE_KOVRA_RATE_LIMIT") &&
      text_is(*diag, "scope", {}, scope) && bool_is(*diag, "provider_called", false)) {
    if (auto seconds = diagnostic_retry_after(*diag))
      return "รออีก " + std::to_string(*seconds) + " วินาที แล้วกดลอง Fix Error อีกครั้ง";
  }
  return "รอให้พ้นช่วงจำกัดคำขอก่อนลองใหม่";
}

// A classifier or provider failure the service explains: its own guidance passes through, bounded;
// without one the generic HTTP error stands.
Verdict guidance(const Json& body, std::string_view code, std::string_view context) {
  auto message = text_at(body, "server_failure_guidance", "message");
  if (!message) return http_error(context);
  return {std::string(code), first_chars(*message, 2048)};
}

Verdict general_rules(std::uint16_t status, const Json& body, std::string_view context) {
  // Tested before any status, so a body marked NON_JSON gets this text whichever status reached
  // these rules.
  if (text_is(body, "transport_diagnostic", "response_format", "NON_JSON"))
    return {"ERROR_RECEIPT_UNAVAILABLE",
            "ได้รับ HTTP error แต่ไม่มีรายละเอียด JSON จาก Kovra จึงยังระบุสาเหตุไม่ได้; ไม่มี automatic retry"};
  auto code = text_at(body, "error", "code");
  if (status == 409) {
    if (code && *code == "PROJECT_FOLDER_REQUIRED") {
      auto message = text_at(body, "error", "message");
      if (!message) return http_error(context);
      return {"PROJECT_FOLDER_REQUIRED", first_chars(*message, 2048)};
    }
    return http_error(context);
  }
  if (status == 422) {
    if (code && one_of(*code, kLanguageCodes)) {
      auto message = text_at(body, "error", "message");
      // A missing message becomes empty text and therefore blank. The blank test runs on the cut
      // text, so what is returned has something visible in its first 600 characters; otherwise the
      // warning rules below get their turn.
      std::string text = first_chars(message.value_or(""), 600);
      if (!is_blank(text)) return {std::string(*code), std::move(text)};
    }
    const Json* warnings = member(body, "warnings");
    const Json* server_error = member(body, "server_error");
    if (warnings && warnings->is_array() && !warnings->empty() &&
        std::any_of(warnings->begin(), warnings->end(), [](const Json& w) {
          return w.is_string() && w.get_ref<const std::string&>() == "KOVRA_EMPTY_PLAN";
        })) {
      // Leaving here loses no later match, since the special-warning rule also needs
      // `server_error` to be a string.
      if (!server_error || !server_error->is_string()) return http_error(context);
      std::string text = first_chars(server_error->get_ref<const std::string&>(), 2048);
      if (!is_blank(text)) return {"KOVRA_EMPTY_PLAN", std::move(text)};
    }
    if (server_error && server_error->is_string() && warnings && warnings->is_array()) {
      // The warning word itself becomes the error code, while the text comes from `server_error`.
      // For example, warnings ["note", "EVK_INVALID"] give the code EVK_INVALID.
      auto word = first_special_warning(*warnings);
      const auto& error_text = server_error->get_ref<const std::string&>();
      if (word && !is_blank(error_text)) return {*word, first_chars(error_text, 2048)};
    }
    return http_error(context);
  }
  return http_error(context);
}

bool is_gateway_status(std::uint16_t status) { return status == 502 || status == 503 || status == 504; }

// Order matters: the specific receipts come before general_rules, which would turn several of them
// into a plain HTTP_ERROR. Some branches return http_error directly once their code is recognised,
// so a malformed receipt of that kind is not tried against later rules.
Verdict classify(std::uint16_t status, const std::optional<Json>& maybe_body, std::string_view context) {
  if (!maybe_body) return http_error(context);
  const Json& body = *maybe_body;
  auto code = text_at(body, "error", "code");

  if (auto scope = quota_scope(status, body)) {
    const std::string who = scope->starts_with("DESKTOP_") ? "คำขอตรวจสถานะ" : "คำขอ";
    const std::string period = scope->ends_with("MINUTE") ? "ต่อนาที" : "ต่อวัน";
    // Dereferencing `code` is sound here because quota_scope returns a scope only when the same
    // `error.code` lookup found a string. DESKTOP_MINUTE, for instance, selects the status-check
    // wording and "per minute".
    return {std::string(*code), who + "เกินโควต้าของ Kovra " + period + " ยังไม่ได้เรียก AI · " +
                                    wait_text(body, *scope) + "; ไม่มี automatic retry"};
  }
  if (status == 400 && code && *code == "RAW_IMPORT_REJECTED") {
    auto message = text_at(body, "error", "message");
    if (message) {
      std::string text = first_chars(*message, 2048);
      if (!is_blank(text)) return {"RAW_IMPORT_REJECTED", std::move(text)};
    }
    return http_error(context);
  }
  if (status == 409 && code && *code == "AI_SOURCE_REQUEST_INVALID") {
    auto reason = text_at(body, "source_request_diagnostic", "reason");
    auto field = text_at(body, "source_request_diagnostic", "field");
    // Both values are quoted in the message, so each must match a known name first; arbitrary text
    // from the body does not reach it.
    if (reason && field && one_of(*reason, kSourceReasons) &&
        (one_of(*field, kSourceFields) || check_indexed_field(*field)))
      return {"AI_SOURCE_REQUEST_INVALID", "คำขอส่วนโค้ดจาก AI ไม่ผ่านการตรวจ: " + std::string(*reason) +
                                               " · ฟิลด์ " + std::string(*field) +
                                               "; ยังไม่เริ่มแก้ไฟล์ ไม่มี automatic retry"};
    return http_error(context);
  }
  if (status == 424) {
    // Every condition must hold, including the two explicit false flags. If one fails,
    // general_rules can still recognise a NON_JSON body; otherwise a 424 ends as HTTP_ERROR.
    if (text_is(body, "phase", {}, "classifier") && bool_is(body, "worker_called", false) &&
        bool_is(body, "automatic_retry", false) &&
        text_is(body, "server_failure_guidance", "authority", "SERVER_CLASSIFIER_FAILURE") && code &&
        one_of(*code, kClassifierCodes))
      return guidance(body, *code, context);
    return general_rules(status, body, context);
  }
  if (status == 502 && text_is(body, "server_failure_guidance", "authority", "SERVER_PROVIDER_FAILURE") &&
      bool_is(body, "automatic_retry", false) && code && one_of(*code, kProviderCodes))
    return guidance(body, *code, context);
  if ((status == 422 || status == 502) && code && *code == "AI_INTENT_FORMAT_INVALID")
    return {"AI_INTENT_FORMAT_INVALID",
            "คำตอบจำแนกจาก AI ไม่ผ่านการตรวจ Kovra จึงยังไม่เริ่มงาน; ไม่มี automatic retry"};
  return general_rules(status, body, context);
}

}  // namespace

// The code and the message must belong to the same family: DESKTOP_RATE_LIMITED with "DAY request
// quota exceeded" gives none. Messages are compared whole, so a change of wording on the service
// side ends recognition.
std::optional<std::string> quota_scope(std::uint16_t status, const core::Json& body) {
  if (status != 429) return std::nullopt;
  auto code = text_at(body, "error", "code");
  auto message = text_at(body, "error", "message");
  if (!code || !message) return std::nullopt;
  if (*code == "DESKTOP_RATE_LIMITED") {
    if (*message == "DESKTOP_DAY request quota exceeded") return "DESKTOP_DAY";
    if (*message == "DESKTOP_MINUTE request quota exceeded") return "DESKTOP_MINUTE";
  } else if (*code == "RATE_LIMITED") {
    if (*message == "DAY request quota exceeded") return "DAY";
    if (*message == "MINUTE request quota exceeded") return "MINUTE";
  }
  return std::nullopt;
}

std::optional<std::uint64_t> diagnostic_retry_after(const core::Json& diagnostic) {
  const Json* v = member(diagnostic, "retry_after_seconds");
  if (!v) return std::nullopt;
  // Unsigned is tested first because an unsigned value also counts as an integer. The signed
  // branch checks the range before the cast, so -5 is refused rather than wrapped to a huge
  // number. A fraction or a string such as "30" gives none.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n >= 1 && n <= 86400) return n;
  } else if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 1 && n <= 86400) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> first_special_warning(const core::Json& warnings) {
  if (!warnings.is_array()) return std::nullopt;
  for (const auto& w : warnings) {
    if (!w.is_string()) continue;
    const auto& t = w.get_ref<const std::string&>();
    if (t.empty() || t.size() > 64) continue;
    // Only capital letters and underscores pass, so a word with a digit, space or lower-case
    // letter is skipped and the search goes on. Together with the 64-byte limit this bounds what
    // can become an error code.
    if (!std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) continue;
    if (t.starts_with("SHORT_NOTE_") || t.starts_with("ONTOLOGY_") || t == "EVK_INVALID") return t;
  }
  return std::nullopt;
}

bool check_indexed_field(std::string_view field) {
  constexpr std::string_view kPrefix = "source_requests[";
  if (!field.starts_with(kPrefix)) return false;
  field.remove_prefix(kPrefix.size());
  std::size_t digits = 0;
  while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9') ++digits;
  // The size test precedes the index, so text ending right after its digits is not read past the
  // end. "source_requests[12].file" leaves "12].file": two digits, then "]", then the suffix
  // ".file". "[]" and "[1234]" fail on the digit count.
  if (digits < 1 || digits > 3 || digits >= field.size() || field[digits] != ']') return false;
  std::string_view suffix = field.substr(digits + 1);
  constexpr std::array<std::string_view, 7> kSuffixes = {
      "", ".file", ".path", ".seeds", ".sections", ".content_hash", ".unexpected_field"};
  return one_of(suffix, kSuffixes);
}

core::ApiError classify_error_receipt(std::uint16_t status, std::optional<core::Json> body,
                                      std::string_view context) {
  // Must run before the body is moved into the error below, because classification reads through
  // views into it.
  Verdict verdict = classify(status, body, context);
  core::ApiError error =
      core::ApiError::create(std::move(verdict.code), "HTTP " + std::to_string(status) + ": " + verdict.text,
                             core::kOutcomeResponseReceived);
  error.status = status;
  error.body = std::move(body);
  return error;
}

core::ApiError classify_answer_receipt(std::uint16_t status, std::optional<core::Json> body,
                                       std::string_view context) {
  // The service's own error record names its code: {"error": {"code": ...}}. A page, an empty or
  // plain text body (NON_JSON) or a JSON of another shape ({"message": "no healthy upstream"}) came
  // from the front end.
  const bool service_record = body && text_at(*body, "error", "code").has_value();
  // `service_record` has to be computed before this call, which moves the body away.
  core::ApiError error = classify_error_receipt(status, std::move(body), context);
  if (!is_gateway_status(status) || service_record) return error;
  // Only message and outcome are replaced. The code stays as classified, which without a service
  // code is HTTP_ERROR, or ERROR_RECEIPT_UNAVAILABLE for a body marked NON_JSON.
  error.message = "HTTP " + std::to_string(status) + ": " + std::string(kGatewayAnswerText);
  error.outcome = core::kOutcomeUnknown;
  return error;
}

}  // namespace kovra::api
