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

// "DESKTOP_DAY", "DESKTOP_MINUTE", "DAY" or "MINUTE" for a recognised 429 quota answer.
std::optional<std::string> quota_scope(std::uint16_t status, const core::Json& body);

// The diagnostic's "retry_after_seconds" when it is an integer from 1 to 86400.
std::optional<std::uint64_t> diagnostic_retry_after(const core::Json& diagnostic);

std::optional<std::string> first_special_warning(const core::Json& warnings);

// "source_requests[" 1..3 digits "]" followed by nothing or one of the known member suffixes.
bool check_indexed_field(std::string_view field);

}  // namespace kovra::api
