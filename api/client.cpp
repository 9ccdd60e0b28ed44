/*
 * Turns a route, a JSON body and a key into a POST request for one service, and refuses whatever
 * does not fit before a request exists. ApiClient::create checks the origin and builds three HTTP
 * clients that differ in protocol and total time-out; build_request then picks one by the kind of
 * call. A receipt member found in the body is lifted out into a header of its own. for_press gives
 * a copy a fresh reach, which press_error and answered_refusal later consult to settle the error
 * of that press.
 */
#include "api/client.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "api/origin.hpp"
#include "core/result.hpp"

namespace kovra::api {

namespace {

// The size must match the number of entries. A larger one would leave empty views at the end, and
// the empty route would then be allowed.
constexpr std::array<std::string_view, 21> kJsonRoutes = {
    "/v1/intent/analyze-ai",
    "/v1/intent/confirm-question-command",
    "/v1/requests/cancel",
    "/v1/session/rollover/prepare",
    "/v1/project/context/poll",
    "/v1/project/context/supply",
    "/v1/desktop/context/prepare",
    "/v1/desktop/workflow/decide",
    "/v1/desktop/runtime/prepare",
    "/v1/desktop/authority/decide",
    "/v1/desktop/environment/prepare",
    "/v1/desktop/code-web/poll",
    "/v1/desktop/code-web/complete",
    "/v1/web/execute",
    "/v1/web/capture/complete",
    "/v1/desktop/documents/inspect",
    "/v1/desktop/documents/download",
    "/v1/desktop/import-raw/prepare",
    "/v1/desktop/import-raw/commit",
    "/v1/apply/create-project-plan",
    "/v1/apply/modify-project-plan",
};

constexpr std::array<std::string_view, 5> kStreamRoutes = {
    "/v1/chat/completions/stream",     "/v1/intent/answer-question/stream", "/v1/health/repair/stream",
    "/v1/health/repair-syntax/stream", "/v1/health/repair-rejected/stream",
};

// Callers put the receipt in the body under this name; build_request takes it out again.
constexpr std::string_view kReceiptMember = "_native_finalization_receipt";
// Counts the canonical JSON text, so the quotes of a string receipt are included.
constexpr std::size_t kMaxReceiptBytes = 4096;

// Tab, or any byte from 0x20 up other than DEL (bytes from 0x80 up included).
bool is_header_value(std::string_view text) {
  // Where char is signed, a byte such as 0xE0 is negative and would fail the 0x20 test without the
  // cast. Empty text passes; line breaks do not, so a value cannot start a second header line.
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c != 0x7F);
  });
}

// Receipt refusals carry the outcome "unknown", unlike route and key refusals, which say not sent.
core::ApiError unknown(const char* code, const char* message) {
  return core::unknown_outcome_error(code, message);
}

}  // namespace

std::expected<HttpClientHandle, core::ApiError> build_http_client(bool http1_only, bool total_timeout) {
  HttpClientOptions options;
  options.http1_only = http1_only;
  if (total_timeout) options.total_timeout = kTotalTimeout;
  auto client = make_http_client(options);
  if (!client)
    return std::unexpected(
        core::ApiError::create("CLIENT_INIT", "สร้าง HTTP client ไม่สำเร็จ", core::kOutcomeNotSent));
  return *client;
}

std::expected<ApiClient, core::ApiError> ApiClient::create(std::string_view origin) {
  ApiClient client;
  // The origin comes first, so a bad one ends the call before a client is built. The result has no
  // reach until for_press adds one.
  client.origin = KOVRA_TRY(validate_origin(origin));
  client.standard_client = KOVRA_TRY(build_http_client(false, true));
  client.http1_client = KOVRA_TRY(build_http_client(true, true));
  client.stream_client = KOVRA_TRY(build_http_client(false, false));
  return client;
}

ApiClient ApiClient::for_press() const {
  ApiClient copy = *this;
  // Without a new reach, a copy of a copy would mix the progress of two presses.
  copy.reach = std::make_shared<RequestReach>();
  return copy;
}

// Pass the same client copy that ran the requests: another copy from for_press has a different
// reach.
core::ApiError press_error(const ApiClient& client, core::ApiError error) {
  if (!client.reach) return error;
  return settle_press_error(*client.reach, std::move(error));
}

core::ApiError answered_refusal(const ApiClient& client, core::ApiError error) {
  if (!client.reach) return error;
  return note_service_answered(*client.reach, std::move(error));
}

// The whole string must match, case included, and only in the list of the asked kind.
bool is_allowed_route(std::string_view route, bool stream) {
  if (stream) return std::find(kStreamRoutes.begin(), kStreamRoutes.end(), route) != kStreamRoutes.end();
  return std::find(kJsonRoutes.begin(), kJsonRoutes.end(), route) != kJsonRoutes.end();
}

std::expected<HttpRequest, core::ApiError> build_request(const ApiClient& client, std::string_view route,
                                                         const core::Json& body, std::string_view kovra_key,
                                                         bool stream) {
  if (!is_allowed_route(route, stream))
    return std::unexpected(
        core::ApiError::create("INVALID_ROUTE", "API route ไม่อยู่ในขอบเขต", core::kOutcomeNotSent));
  if (!is_header_value(kovra_key))
    return std::unexpected(
        core::ApiError::create("INVALID_KEY", "Kovra key ใช้เป็น HTTP header ไม่ได้", core::kOutcomeNotSent));

  HttpRequest request;
  request.client = stream ? client.stream_client : client.standard_client;
  // Joined without a separator: routes start with a slash and the validated origin ends without
  // one.
  request.url = client.origin + std::string(route);
  request.headers.push_back({"x-api-key", core::SecretString(kovra_key), true});
  request.headers.push_back(
      {"content-type", core::SecretString(std::string_view("application/json")), false});

  if (body.is_object() && body.contains(kReceiptMember)) {
    // Elsewhere the receipt is refused, not dropped, so the caller learns that it had no effect.
    if (stream || (route != "/v1/apply/create-project-plan" && route != "/v1/apply/modify-project-plan"))
      return std::unexpected(unknown("INVALID_FINALIZATION_ROUTE", "สิทธิ์ผลลัพธ์ใช้ได้เฉพาะตรวจแผน Diff/Apply"));
    std::string receipt = core::canonical(body.at(kReceiptMember));
    core::SecretString receipt_text(std::move(receipt));
    if (receipt_text.size() > kMaxReceiptBytes)
      return std::unexpected(unknown("INVALID_FINALIZATION_RECEIPT", "สิทธิ์ผลลัพธ์เกินสัญญา"));
    if (!is_header_value(receipt_text.expose()))
      return std::unexpected(unknown("INVALID_FINALIZATION_RECEIPT", "สิทธิ์ผลลัพธ์ใช้เป็น header ไม่ได้"));
    // The receipt travels in the header only; the erase needs a copy because the body belongs to
    // the caller.
    core::Json copy = body;
    copy.erase(std::string(kReceiptMember));
    request.headers.push_back({"x-kovra-finalization", std::move(receipt_text), true});
    request.body = core::SecretString(core::canonical(copy));
    return request;
  }
  request.body = core::SecretString(core::canonical(body));
  return request;
}

}  // namespace kovra::api
