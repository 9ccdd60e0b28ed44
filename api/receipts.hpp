// Turns the service's error answers into the error record the page shows. Only receipts in the exact
// shape the service sends are recognised; everything else is HTTP_ERROR with the caller's context,
// so a cause is never guessed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::api {

// Context texts of the two callers.
inline constexpr std::string_view kExchangeContext = "Kovra ไม่สำเร็จ; ไม่มี automatic retry";
inline constexpr std::string_view kStreamReceiptContext = "Kovra หยุด; partial ยังเป็น preview";

// Always a record: outcome "response_received", `status` set, `body` the given body.
core::ApiError classify_error_receipt(std::uint16_t status, std::optional<core::Json> body,
                                      std::string_view context);

// The error of an answer whose status line came from whatever answered the connection. A gateway
// status (502, 503 or 504: what a front end of the service, such as a TLS proxy or a load balancer,
// answers when it got no answer of the service's own to pass on) without the service's own error
// record ({"error": {"code": ...}}; an HTML page, an empty or plain text body, a JSON of another
// shape) is the front end's answer: the service may never have got the request, or got it and lost
// its connection to the front end. The record then says that the front end answered and that whether
// the service got the request is not known (outcome "unknown", `status` and `body` kept). Every other
// answer is classify_error_receipt's.
core::ApiError classify_answer_receipt(std::uint16_t status, std::optional<core::Json> body,
                                       std::string_view context);

// The text of such a front end's answer, after "HTTP <status>: ".
inline constexpr std::string_view kGatewayAnswerText =
    "ตัวกลางหน้า Kovra (proxy หรือ gateway) ตอบ error นี้เอง ไม่ใช่คำตอบของ Kovra · ไม่ทราบว่า Kovra ได้รับคำขอหรือไม่"
    "; ไม่มี automatic retry";

// "DESKTOP_DAY", "DESKTOP_MINUTE", "DAY" or "MINUTE" for a recognised 429 quota answer.
std::optional<std::string> quota_scope(std::uint16_t status, const core::Json& body);

// The diagnostic's "retry_after_seconds" when it is an integer from 1 to 86400.
std::optional<std::uint64_t> diagnostic_retry_after(const core::Json& diagnostic);

std::optional<std::string> first_special_warning(const core::Json& warnings);

// "source_requests[" 1..3 digits "]" followed by nothing or one of the known member suffixes.
bool check_indexed_field(std::string_view field);

}  // namespace kovra::api
