// The client of the AI provider's web-search interface: one POST of {count, search_engine,
// search_query} with the user's key as a bearer token, to the provider host on port 443, after the
// host was resolved and every address found public; the connection is pinned to those addresses, and
// the peer that answered must be one of them. It never retries, never follows a redirect, and reads
// at most 1,048,576 bytes of reply. Every failure is the ApiError of `web_search_failure`, whose body
// says which step failed and whether the request left the machine; the key appears in no failure.
//
// `WebSearchEndpoint` names where the search goes. A product build can only make the provider's
// endpoint; test programs alone (KOVRA_WEB_TEST_POLICY, web_search_test_support.hpp) can point it at
// a plain-HTTP loopback fixture.
//
// Blocking: call it from a task. The caller's token and deadline end the wait at once.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "runtime/web/address_policy.hpp"

namespace kovra::runtime::web {

inline constexpr std::string_view kWebSearchPath = "/api/paas/v4/web_search";
inline constexpr std::string_view kWebSearchHost = "api.z.ai";
inline constexpr std::string_view kWebSearchProviderName = "Z.ai";
inline constexpr std::size_t kMaxSearchReplyBytes = 1'048'576;
inline constexpr std::string_view kWebSearchFailed = "Kovra_web_search ไม่สำเร็จ; ไม่มี automatic retry";

class WebSearchEndpoint {
 public:
  // The only endpoint a product build can make: https on port 443, public addresses only.
  static WebSearchEndpoint provider() {
    return WebSearchEndpoint("https", std::string(kWebSearchHost), 443, &is_public_address);
  }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool admits(const IpAddress& address) const { return admits_(address); }

 private:
  friend struct WebSearchEndpointTestAccess;
  WebSearchEndpoint(std::string scheme, std::string host, std::uint16_t port, WebAddressRule admits)
      : scheme_(std::move(scheme)), host_(std::move(host)), port_(port), admits_(admits) {}
  std::string scheme_;
  std::string host_;
  std::uint16_t port_;
  WebAddressRule admits_;
};

struct SearchReply {
  core::Json json;
  std::uint16_t http_status = 0;  // 200..299
};

// How a search ended without a reply: a failure of its own, or the caller's token or deadline.
struct SearchFailure {
  enum class Kind { kFailed, kCancelled, kTimedOut };
  Kind kind = Kind::kFailed;
  core::ApiError error;  // for kFailed
};

// The failure record: code = the reason when it begins "TOOL_" or is WEB_SEARCH_KEY_MISSING, else
// WEB_SEARCH_FAILED; the shared message; outcome "response_received" when sent, else "not_sent"; body
// {"automatic_retry": false, "error": {"code"}, "web_diagnostic": {"phase": "SEARCH", "reason",
// "provider_http_status"}, "web_usage": {..., "search_requests": 1 when sent, else 0}}.
core::ApiError web_search_failure(std::string_view reason, std::optional<std::uint16_t> status, bool sent);

// The resolved addresses, all admitted by the endpoint; WEB_PRIVATE_ADDRESS_DENIED when there is none
// or one is not admitted.
std::expected<void, std::string_view> check_resolved_addresses(const std::vector<IpAddress>& addresses,
                                                               const WebSearchEndpoint& endpoint);

// One search. `started` is set when the request is handed to the transport and stays set.
std::expected<SearchReply, SearchFailure> post_web_search(const WebSearchEndpoint& endpoint,
                                                          std::string_view key, std::string_view query,
                                                          std::uint8_t count, std::atomic<bool>& started,
                                                          const core::CancellationToken& cancel,
                                                          core::Instant deadline);

}  // namespace kovra::runtime::web
