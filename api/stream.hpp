// Reading a streamed answer: pieces of answer text, the start signal and the service's policy events
// are handed to the caller as they arrive, and the stream must end with exactly one final receipt.
// Until the service acknowledges the request, one deadline bounds every wait of the stream.
#pragma once
#include <chrono>
#include <expected>
#include <string_view>

#include "api/client.hpp"
#include "api/keys.hpp"
#include "api/stream_events.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::api {

inline constexpr std::chrono::milliseconds kInitialStreamTimeout{660'000};
inline constexpr std::uint64_t kMaxStreamBytes = 16'000'000;

std::expected<StreamResult, core::ApiError> exchange_stream(const ApiClient& client, std::string_view route,
                                                            const core::Json& body, const RequestKeys& keys,
                                                            const core::CancellationToken& cancel,
                                                            const StreamCallback& on_event);

std::expected<StreamResult, core::ApiError> read_event_stream(std::chrono::milliseconds initial_timeout,
                                                              const ApiClient& client, std::string_view route,
                                                              const core::Json& body, const RequestKeys& keys,
                                                              const core::CancellationToken& cancel,
                                                              const StreamCallback& on_event);

}  // namespace kovra::api
