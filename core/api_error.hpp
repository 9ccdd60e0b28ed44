// ApiError: the one failure record of the server client and of most commands. The page receives
// exactly its five members as the rejection of its call.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::core {

inline constexpr const char* kOutcomeNotSent = "not_sent";
inline constexpr const char* kOutcomeUnknown = "unknown";
inline constexpr const char* kOutcomeResponseReceived = "response_received";
inline constexpr const char* kOutcomeNotWritten = "not_written";

struct ApiError {
  std::optional<std::uint16_t> status;
  std::string code;
  std::string message;
  std::string outcome;
  std::optional<Json> body;

  // The general constructor: no status, no body.
  static ApiError create(std::string code, std::string message, std::string outcome);
};

ApiError unknown_outcome_error(std::string code, std::string message);

// Outcome "not_sent": a check refused the request before anything was sent. No status, no body.
ApiError not_sent_error(std::string_view code, std::string_view message);

// The shared cancellation error: "CANCELLED", outcome "unknown".
ApiError cancelled_error();

// {"status","code","message","outcome","body"} in that order; absent fields are null.
OrderedJson serialize_api_error(const ApiError& error);

}  // namespace kovra::core
