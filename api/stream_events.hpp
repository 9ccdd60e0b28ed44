// What a streamed route hands its caller while it runs, and what it returns at the end.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::api {

struct Started {
  bool operator==(const Started&) const = default;
};
struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct CodePolicyAccepted {
  bool operator==(const CodePolicyAccepted&) const = default;
};
struct CodeWebConsentRequested {
  bool operator==(const CodeWebConsentRequested&) const = default;
};
struct StopOwnedProjectRun {
  bool operator==(const StopOwnedProjectRun&) const = default;
};

using StreamEvent =
    std::variant<Started, TextDelta, CodePolicyAccepted, CodeWebConsentRequested, StopOwnedProjectRun>;

// Called synchronously, in stream order; an error ends the stream with that error at once.
using StreamCallback = std::function<std::expected<void, core::ApiError>(StreamEvent)>;

// Whole milliseconds since the stream's start.
struct StreamTiming {
  std::uint64_t total_ms = 0;
  std::optional<std::uint64_t> first_text_ms;
  std::optional<std::uint64_t> server_ack_ms;
  std::uint64_t max_text_gap_ms = 0;
  std::uint64_t chunks = 0;  // non-empty text pieces, counted before redaction
};

struct StreamResult {
  core::Json body;  // the final receipt's "body" object, secrets redacted
  StreamTiming timing;
};

// The acknowledgement and consent flags of one stream. The flags only ever go from clear to set.
struct StreamPolicyState {
  bool ack_accepted = false;
  bool code_authorized = false;
  std::uint8_t consent_requests = 0;
  bool consent_requested = false;

  // Either accepted record lifts the stream's deadline for good.
  bool deadline_lifted() const { return ack_accepted || consent_requested; }
};

}  // namespace kovra::api
