// The service proves it has taken a streamed request on with a "code_policy" event: an
// acknowledgement bound to this very request, or a request for the user's consent to a code web
// search. Only a record bound to the request being streamed is accepted; an accepted one lifts the
// stream's deadline. Also the diagnostics attached to a stream's time-out and disconnection.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "api/stream_events.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::api {

// Handles one "code_policy" event's data. `final_receipt_held` tells whether the stream's "result"
// has already arrived (after it no policy is accepted).
std::expected<void, core::ApiError> apply_code_policy(std::string_view data, StreamPolicyState& state,
                                                      bool final_receipt_held, const core::Json& body,
                                                      std::string_view route, const StreamCallback& on_event);

bool check_stream_ack(const core::Json& ack, const core::Json& body, std::string_view route);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_request_id(std::string_view text);

core::ApiError stream_diagnostic(const core::Json& body, std::string_view route,
                                 std::chrono::milliseconds initial_timeout, std::chrono::milliseconds elapsed,
                                 bool started_received, std::uint64_t preview_chunks);

core::ApiError disconnection_diagnostic(const core::Json& body, std::chrono::milliseconds elapsed,
                                        bool started_received, std::uint64_t preview_chunks);

}  // namespace kovra::api
