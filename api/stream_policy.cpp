/*
 * Decides whether a policy record from the service belongs to the request being streamed, and
 * builds the error records for a stream that timed out or broke off. The record's authority picks
 * one of two paths: a consent request is compared field by field with the chat body, and anything
 * else must pass check_stream_ack. An accepted record moves the caller's StreamPolicyState forward
 * and reaches the callback before the call returns. A refused one becomes an INVALID_STREAM_POLICY
 * error and leaves the state as it was.
 */
#include "api/stream_policy.hpp"

#include <algorithm>
#include <string>

namespace kovra::api {

namespace {

using core::Json;

constexpr std::string_view kChatRoute = "/v1/chat/completions/stream";
constexpr const char* kPolicyJson = "Server policy JSON ไม่ถูกต้อง";
constexpr const char* kConsentMismatch = "Server code tool command ไม่ตรงคำขอนี้";
constexpr const char* kAckMismatch = "Server code policy ไม่ตรงคำขอนี้";
constexpr const char* kRuntimeCommand = "Server runtime command ไม่รองรับ";

// The static object lets the lookups below return a reference even when they find nothing.
const Json& null_json() {
  static const Json kNull = nullptr;
  return kNull;
}

// The result refers into v or to the shared null, so it must not outlive v. A missing member and a
// null member look the same here; has_member tells them apart where that matters.
const Json& member_or_null(const Json& v, std::string_view name) {
  if (!v.is_object()) return null_json();
  auto it = v.find(name);
  return it == v.end() ? null_json() : *it;
}

bool has_member(const Json& v, std::string_view name) { return v.is_object() && v.find(name) != v.end(); }

bool text_is(const Json& v, std::string_view name, std::string_view expected) {
  const Json& m = member_or_null(v, name);
  return m.is_string() && m.get_ref<const std::string&>() == expected;
}

// The same value can be held as unsigned or as signed, so both forms are tried. A float such as
// 1.0 matches neither and is refused.
bool integer_is(const Json& v, std::string_view name, std::uint64_t expected) {
  const Json& m = member_or_null(v, name);
  if (m.is_number_unsigned()) return m.get<std::uint64_t>() == expected;
  if (m.is_number_integer()) return m.get<std::int64_t>() == static_cast<std::int64_t>(expected);
  return false;
}

bool is_repair_route(std::string_view route) {
  return route == "/v1/health/repair/stream" || route == "/v1/health/repair-syntax/stream" ||
         route == "/v1/health/repair-rejected/stream";
}

// The same text in both, the request's side being a text.
bool same_text(const Json& request, const Json& ack, std::string_view name) {
  // Two missing members do not match here, as both sides must hold a string; two empty strings do.
  const Json& a = member_or_null(request, name);
  const Json& b = member_or_null(ack, name);
  return a.is_string() && b.is_string() && a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Passes only the 8-4-4-4-12 hex form, which puts dashes at indexes 8, 13, 18 and 23 of 36
// characters. Any other id becomes null and so stays out of the error message and its record.
Json diagnostic_client_request_id(const Json& request) {
  const Json& id = member_or_null(request, "client_request_id");
  if (!id.is_string()) return nullptr;
  const auto& t = id.get_ref<const std::string&>();
  if (t.size() != 36) return nullptr;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return nullptr;
  }
  return t;
}

// A negative duration counts as zero, since the cast would turn -1 into a huge number.
std::uint64_t whole_ms(std::chrono::milliseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

std::expected<void, core::ApiError> policy_error(const char* message) {
  return std::unexpected(core::unknown_outcome_error("INVALID_STREAM_POLICY", message));
}

}  // namespace

bool is_valid_request_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

// The route tells where the request object sits: the chat route sends it as the whole body, the
// repair routes nest it under "request". A repair body without that member yields null, and the id
// checks below then fail.
bool check_stream_ack(const Json& ack, const Json& body, std::string_view route) {
  const Json* request = nullptr;
  if (route == kChatRoute) {
    request = &body;
  } else if (is_repair_route(route)) {
    request = &member_or_null(body, "request");
  } else {
    return false;
  }
  if (!integer_is(ack, "schema_version", 1) || !text_is(ack, "authority", "KOVRA_CODE_STREAM") ||
      !text_is(ack, "mode", "NO_TOTAL_TIMEOUT") ||
      !(text_is(ack, "reason", "AUTHORIZED_CODE_STARTED") ||
        text_is(ack, "reason", "CODE_GENERATION_STARTED")))
    return false;
  // An empty client id is refused even when both sides agree on it, while project_id and
  // session_id may be empty on both sides.
  const Json& client_id = member_or_null(*request, "client_request_id");
  if (!client_id.is_string() || client_id.get_ref<const std::string&>().empty()) return false;
  if (!same_text(*request, ack, "client_request_id")) return false;
  if (!same_text(*request, ack, "project_id")) return false;
  if (!same_text(*request, ack, "session_id")) return false;
  const Json& request_id = member_or_null(ack, "request_id");
  return request_id.is_string() && is_valid_request_id(request_id.get_ref<const std::string&>());
}

std::expected<void, core::ApiError> apply_code_policy(std::string_view data, StreamPolicyState& state,
                                                      bool final_receipt_held, const Json& body,
                                                      std::string_view route,
                                                      const StreamCallback& on_event) {
  auto parsed = core::parse_json(data, core::ParseOptions{.refuse_bom = true});
  if (!parsed) return policy_error(kPolicyJson);
  const Json& policy = *parsed;

  if (text_is(policy, "authority", "SERVER_CODE_WEB")) {
    // The body may announce version 2 or 3, but the policy's own schema_version must be 2.
    const Json& version = member_or_null(body, "native_code_web_version");
    const bool version_ok =
        version.is_number_integer() && !version.is_number_float() &&
        (integer_is(body, "native_code_web_version", 2) || integer_is(body, "native_code_web_version", 3));
    // The binding must be a string because the comparison below would accept one missing on both
    // sides, as it does for project_id.
    const Json& binding = member_or_null(member_or_null(body, "confirmed_intent"), "execution_binding");
    const bool ok =
        !final_receipt_held && !state.code_authorized && state.consent_requests < 3 && route == kChatRoute &&
        version_ok && integer_is(policy, "schema_version", 2) &&
        text_is(policy, "command", "REQUEST_USER_CONSENT") && text_is(policy, "mode", "NO_TOTAL_TIMEOUT") &&
        text_is(policy, "reason", "AWAITING_USER_CODE_WEB_CONSENT") &&
        text_is(policy, "native_tool", "Kovra_web_search") && binding.is_string() &&
        core::equal(member_or_null(policy, "execution_binding"), binding) &&
        core::equal(member_or_null(policy, "client_request_id"), member_or_null(body, "client_request_id")) &&
        core::equal(member_or_null(policy, "project_id"), member_or_null(body, "project_id"));
    if (!ok) return policy_error(kConsentMismatch);
    // Counted before the callback runs, so a consent uses up one of the three and lifts the
    // deadline even if the callback returns an error.
    ++state.consent_requests;
    state.consent_requested = true;
    return on_event(CodeWebConsentRequested{});
  }

  if (final_receipt_held || !check_stream_ack(policy, body, route)) return policy_error(kAckMismatch);
  const bool authorized = text_is(policy, "reason", "AUTHORIZED_CODE_STARTED");
  // After a first acknowledgement only one more can pass, and it must be the authorization.
  // Generation start then authorization is accepted; two generation starts, or any acknowledgement
  // after an authorization, are not.
  if (state.ack_accepted && (!authorized || state.code_authorized)) return policy_error(kAckMismatch);
  // Presence counts, not the value: a null command is a mismatch on a generation start and an
  // unsupported command on an authorization.
  const bool has_command = has_member(policy, "runtime_command");
  if (!authorized && has_command) return policy_error(kAckMismatch);
  if (has_command) {
    if (!text_is(policy, "runtime_command", "STOP_OWNED_PROJECT_RUN")) return policy_error(kRuntimeCommand);
    // The stop is handed over before any flag is set, so if the callback refuses it, this record
    // has neither authorized code nor lifted the deadline.
    if (auto handed = on_event(StopOwnedProjectRun{}); !handed) return handed;
  }
  // Both flags are set before the last callback and stay set if it fails.
  if (authorized) state.code_authorized = true;
  state.ack_accepted = true;
  return on_event(CodePolicyAccepted{});
}

// The record states code_policy_received as a fixed false, so it fits only a stream whose deadline
// no policy has lifted.
core::ApiError stream_diagnostic(const Json& body, std::string_view route,
                                 std::chrono::milliseconds initial_timeout, std::chrono::milliseconds elapsed,
                                 bool started_received, std::uint64_t preview_chunks) {
  const Json& request = route.starts_with("/v1/health/") ? member_or_null(body, "request") : body;
  Json id = diagnostic_client_request_id(request);
  std::string message =
      "Desktop หยุดรอ stream เมื่อครบ " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(initial_timeout).count()) +
      " วินาที และยังไม่ได้รับ policy ปลดเวลา; รับ preview " + std::to_string(preview_chunks) +
      " chunks · ไม่มี automatic retry";
  if (id.is_string()) message += " · Client Request ID: " + id.get<std::string>();
  Json transport = {
      {"authority", "DESKTOP_STREAM_DIAGNOSTIC"},
      {"initial_timeout_ms", whole_ms(initial_timeout)},
      {"elapsed_ms", whole_ms(elapsed)},
      {"server_ack_received", started_received},
      {"preview_chunks", preview_chunks},
      {"code_policy_received", false},
      {"provider_outcome", "unknown"},
  };
  core::ApiError error = core::unknown_outcome_error("STREAM_TIMEOUT", std::move(message));
  error.body = Json{{"client_request_id", std::move(id)}, {"transport_diagnostic", std::move(transport)}};
  return error;
}

core::ApiError disconnection_diagnostic(const Json& body, std::chrono::milliseconds elapsed,
                                        bool started_received, std::uint64_t preview_chunks) {
  // With no route to go by, the presence of "request" decides. Indexing a const Json needs the
  // member to exist, which has_member has just confirmed.
  const Json& request = has_member(body, "request") ? body["request"] : body;
  Json transport = {
      {"authority", "DESKTOP_STREAM_DIAGNOSTIC"}, {"elapsed_ms", whole_ms(elapsed)},
      {"server_ack_received", started_received},  {"preview_chunks", preview_chunks},
      {"final_receipt_received", false},          {"provider_outcome", "unknown"},
  };
  core::ApiError error = core::unknown_outcome_error(
      "DISCONNECTED", "SSE ขาดช่วงก่อน final receipt; partial เป็น preview ไม่มี retry");
  error.body = Json{{"client_request_id", diagnostic_client_request_id(request)},
                    {"transport_diagnostic", std::move(transport)}};
  return error;
}

}  // namespace kovra::api
