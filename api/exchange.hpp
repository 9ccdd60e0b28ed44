// One JSON request to a JSON route and its answer. A request that may have reached the service is
// never reported as not sent; the caller's cancel wins over network progress ready at the same
// moment; answers are bounded, cleaned of the keys, and failures become a diagnosable record.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/keys.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::api {

inline constexpr std::size_t kMaxReplyBytes = 4'000'000;

// What the exchange reads from a response head before the body.
struct ReplyFacts {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after;
  std::optional<std::string> request_id;
  std::optional<std::string> edge_ray;
  std::string content_type_class;  // "MISSING", "OTHER", "HTML" or "JSON"
};

ReplyFacts reply_facts(const HttpResponse& response);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
std::string content_type_class(std::optional<std::string_view> value);

// A 429 answer keeps a rate-limit diagnostic only as built here from the "retry-after" header the
// desktop read itself; whatever the service put in that member is dropped. A stream's final receipt
// has no header of its own and passes no retry_after.
void settle_rate_limit_diagnostic(std::uint16_t status, core::Json& value,
                                  std::optional<std::uint64_t> retry_after);

std::expected<HttpResponse, core::ApiError> post_request(const ApiClient& client, std::string_view route,
                                                         const core::Json& body, const RequestKeys& keys,
                                                         const core::CancellationToken& cancel, bool stream);

std::expected<core::Json, core::ApiError> read_json_reply(HttpResponse response, const RequestKeys& keys,
                                                          const core::CancellationToken& cancel);

std::expected<core::Json, core::ApiError> exchange_json(const ApiClient& client, std::string_view route,
                                                        const core::Json& body, const RequestKeys& keys,
                                                        const core::CancellationToken& cancel);

namespace detail {
// The stream reader bounds these waits by its deadline; an empty error means the deadline came first.
using Bounded = std::optional<core::ApiError>;
std::expected<HttpResponse, Bounded> post_request_until(const ApiClient& client, std::string_view route,
                                                        const core::Json& body, const RequestKeys& keys,
                                                        const core::CancellationToken& cancel, bool stream,
                                                        std::optional<core::Instant> deadline);
std::expected<core::Json, Bounded> read_json_reply_until(HttpResponse response, const RequestKeys& keys,
                                                         const core::CancellationToken& cancel,
                                                         std::optional<core::Instant> deadline);
}  // namespace detail

}  // namespace kovra::api
