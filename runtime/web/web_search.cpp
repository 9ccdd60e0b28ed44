/*
 * Sends one web search to the provider and returns its JSON reply with the HTTP status. The host
 * is resolved once, the whole address set is checked, and the connection is pinned to that set;
 * after sending, the peer is compared with the same set before the status or body is used. This
 * order matters, because each step relies on the addresses accepted before it. Failures become an
 * ApiError with a diagnostic reason and usage counts, while cancellation and timeout come back as
 * bare kinds. Whether the request had been sent decides the outcome and the search count reported.
 */
#include "runtime/web/web_search.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <utility>

#include "api/http.hpp"

namespace kovra::runtime::web {
namespace {

constexpr std::string_view kDnsFailed = "WEB_DNS_FAILED";
constexpr std::string_view kTransportInvalid = "WEB_TRANSPORT_INVALID";
constexpr std::string_view kNetworkFailed = "WEB_SEARCH_NETWORK_FAILED";
constexpr std::string_view kConnectionAddressInvalid = "WEB_CONNECTION_ADDRESS_INVALID";
constexpr std::string_view kTooLarge = "WEB_SEARCH_RESPONSE_TOO_LARGE";
constexpr std::string_view kBodyFailed = "WEB_SEARCH_BODY_FAILED";
constexpr std::string_view kResponseInvalid = "WEB_SEARCH_RESPONSE_INVALID";
// Caps the client's total time separately from the caller's deadline, which is passed to the send
// and to each body read.
constexpr auto kClientTimeLimit = std::chrono::milliseconds(8'000);

struct Resolved {
  IpAddress address;
  std::string text;  // numeric form, as the transport reports a peer
};

// Returns IPv4 and IPv6 results in the resolver's order. Entries that cannot be converted are
// skipped, so the list may be empty even on success; check_resolved_addresses refuses that.
std::expected<std::vector<Resolved>, std::string_view> resolve(const WebSearchEndpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type, which would
  // repeat it in the pin list.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port());
  if (getaddrinfo(endpoint.host().c_str(), port.c_str(), &hints, &found) != 0)
    return std::unexpected(kDnsFailed);
  std::vector<Resolved> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto ip = ip_address_of(a->ai_addr);
    char text[INET6_ADDRSTRLEN] = {};
    // This points into the resolver's list, so the text must be made before freeaddrinfo; the
    // entries of the result hold their own copies.
    const void* raw =
        a->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if (!ip || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    out.push_back({*ip, text});
  }
  freeaddrinfo(found);
  return out;
}

// "host:port:a,[b]" for the transport's pin list.
std::string pin_entry(const WebSearchEndpoint& endpoint, const std::vector<Resolved>& addresses) {
  std::string entry = endpoint.host() + ":" + std::to_string(endpoint.port()) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    entry += addresses[i].address.v6 ? "[" + addresses[i].text + "]" : addresses[i].text;
  }
  return entry;
}

// Confirms that the connection really went to an address accepted before sending. An unknown peer,
// another port, or an address that is admitted but was not resolved all give false. Parsed
// addresses are compared, so different spellings of one IPv6 address still match.
bool peer_is_checked(const api::HttpResponse& response, const WebSearchEndpoint& endpoint,
                     const std::vector<Resolved>& addresses) {
  const auto peer = response.peer();
  if (!peer || peer->second != endpoint.port()) return false;
  const auto ip = parse_ip_address(peer->first);
  if (!ip || !endpoint.admits(*ip)) return false;
  for (const Resolved& r : addresses)
    if (r.address == *ip) return true;
  return false;
}

// Called only for a status outside 200 to 299, so the default also covers redirects: 302 and 500
// both give the general HTTP reason.
std::string_view status_reason(std::uint16_t status) {
  switch (status) {
    case 401:
      return "WEB_SEARCH_PROVIDER_AUTH_FAILED";
    case 403:
      return "WEB_SEARCH_PROVIDER_PERMISSION_DENIED";
    case 429:
      return "WEB_SEARCH_PROVIDER_RATE_LIMIT";
    default:
      return "WEB_SEARCH_PROVIDER_HTTP";
  }
}

std::unexpected<SearchFailure> failed(std::string_view reason, std::optional<std::uint16_t> status,
                                      bool sent) {
  return std::unexpected(
      SearchFailure{SearchFailure::Kind::kFailed, web_search_failure(reason, status, sent)});
}

// Carries no ApiError content, so a caller has to look at the kind before using the error.
std::unexpected<SearchFailure> interrupted(SearchFailure::Kind kind) {
  return std::unexpected(SearchFailure{kind, {}});
}

// Gives a length only when the entire header is a number that fits 64 bits; "12, 12" or an
// overflow counts as undeclared. The value is just an early hint, as read_reply counts the real
// bytes too.
std::optional<std::uint64_t> declared_length(const api::HttpResponse& response) {
  const auto text = response.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::expected<SearchReply, SearchFailure> read_reply(api::HttpResponse& response,
                                                     const core::CancellationToken& cancel,
                                                     core::Instant deadline) {
  const std::uint16_t status = response.status();
  if (const auto length = declared_length(response); length && *length > kMaxSearchReplyBytes)
    return failed(kTooLarge, status, true);
  std::string body;
  for (;;) {
    api::BodyRead read = response.next_chunk(cancel, deadline);
    switch (read.kind) {
      case api::BodyRead::Kind::Chunk:
        // Checked before appending, so the body never grows past the limit; a reply of exactly
        // kMaxSearchReplyBytes is accepted.
        if (body.size() + read.bytes.size() > kMaxSearchReplyBytes) return failed(kTooLarge, status, true);
        body += read.bytes;
        // Goes on with the outer loop for the next chunk. The break of the End case leaves only
        // the switch, and the break after the switch then ends the loop.
        continue;
      case api::BodyRead::Kind::End:
        break;
      case api::BodyRead::Kind::Cancelled:
        return interrupted(SearchFailure::Kind::kCancelled);
      case api::BodyRead::Kind::TimedOut:
        return interrupted(SearchFailure::Kind::kTimedOut);
      case api::BodyRead::Kind::Failed:
        return failed(kBodyFailed, status, true);
    }
    break;
  }
  auto json = core::parse_json(body);
  if (!json) return failed(kResponseInvalid, status, true);
  return SearchReply{std::move(*json), status};
}

}  // namespace

// Reasons starting with "TOOL_" and the missing key keep their own code; the rest share
// WEB_SEARCH_FAILED and survive only in web_diagnostic. A 429 reply thus gives code
// WEB_SEARCH_FAILED, reason WEB_SEARCH_PROVIDER_RATE_LIMIT, status 429 and search_requests 1; a
// failed DNS lookup gives a null status and 0.
core::ApiError web_search_failure(std::string_view reason, std::optional<std::uint16_t> status, bool sent) {
  const bool own_code = reason.starts_with("TOOL_") || reason == "WEB_SEARCH_KEY_MISSING";
  const std::string code(own_code ? reason : std::string_view("WEB_SEARCH_FAILED"));
  core::ApiError error = core::ApiError::create(
      code, std::string(kWebSearchFailed), sent ? core::kOutcomeResponseReceived : core::kOutcomeNotSent);
  error.body = core::Json{{"automatic_retry", false},
                          {"error", {{"code", code}}},
                          {"web_diagnostic",
                           {{"phase", "SEARCH"},
                            {"reason", std::string(reason)},
                            {"provider_http_status", status ? core::Json(*status) : core::Json(nullptr)}}},
                          {"web_usage",
                           {{"input_tokens", 0},
                            {"output_tokens", 0},
                            {"provider_attempts", 0},
                            {"search_requests", sent ? 1 : 0}}}};
  return error;
}

// One address that is not admitted refuses the whole set, since the transport may connect to any
// of the pinned ones. An empty set is refused with the same reason.
std::expected<void, std::string_view> check_resolved_addresses(const std::vector<IpAddress>& addresses,
                                                               const WebSearchEndpoint& endpoint) {
  if (addresses.empty()) return std::unexpected(kWebPrivateAddressDenied);
  for (const IpAddress& address : addresses)
    if (!endpoint.admits(address)) return std::unexpected(kWebPrivateAddressDenied);
  return {};
}

std::expected<SearchReply, SearchFailure> post_web_search(const WebSearchEndpoint& endpoint,
                                                          std::string_view key, std::string_view query,
                                                          std::uint8_t count, std::atomic<bool>& started,
                                                          const core::CancellationToken& cancel,
                                                          core::Instant deadline) {
  auto resolved = resolve(endpoint);
  if (!resolved) return failed(resolved.error(), std::nullopt, false);
  std::vector<IpAddress> addresses;
  for (const Resolved& r : *resolved) addresses.push_back(r.address);
  if (auto admitted = check_resolved_addresses(addresses, endpoint); !admitted)
    return failed(admitted.error(), std::nullopt, false);

  api::HttpClientOptions options;
  options.total_timeout = kClientTimeLimit;
  // Ties the client to the addresses just checked; a second lookup while connecting could return
  // different ones. The host and port must be the same as in the request URL.
  options.pinned_hosts = {pin_entry(endpoint, *resolved)};
  auto client = api::make_http_client(options);
  if (!client) return failed(kTransportInvalid, std::nullopt, false);

  // Members in the provider's order: count, search_engine, search_query.
  core::OrderedJson body;
  body["count"] = count;
  body["search_engine"] = "search-prime";
  body["search_query"] = std::string(query);
  std::string text;
  // Serializing can throw, for example when the query is not valid UTF-8. It is caught here,
  // before anything is sent, so no search is counted.
  try {
    text = core::compact(body);
  } catch (const core::OrderedJson::exception&) {
    return failed(kTransportInvalid, std::nullopt, false);
  }
  api::HttpRequest request;
  request.client = *client;
  request.url = endpoint.scheme() + "://" + endpoint.host() + ":" + std::to_string(endpoint.port()) +
                std::string(kWebSearchPath);
  std::string bearer = "Bearer ";
  bearer += key;
  request.headers.push_back({"authorization", core::SecretString(std::move(bearer)), true});
  request.headers.push_back(
      {"content-type", core::SecretString(std::string_view("application/json")), false});
  request.body = core::SecretString(std::move(text));

  // Set just before sending, so earlier failures leave the flag untouched. From here on a failure
  // counts as one search, even a network error without any status.
  started.store(true);
  auto response = api::send_or_cancel(std::move(request), cancel, deadline);
  if (!response) {
    if (response.error().kind == api::SendFailure::Kind::Cancelled) return interrupted(SearchFailure::Kind::kCancelled);
    if (response.error().kind == api::SendFailure::Kind::TimedOut) return interrupted(SearchFailure::Kind::kTimedOut);
    return failed(kNetworkFailed, std::nullopt, true);
  }
  const std::uint16_t status = response->status();
  // Comes before the status test so that neither the status nor the body of an unexpected peer is
  // acted on; the status is only recorded in the diagnostic.
  if (!peer_is_checked(*response, endpoint, *resolved))
    return failed(kConnectionAddressInvalid, status, true);
  if (status < 200 || status > 299) return failed(status_reason(status), status, true);
  return read_reply(*response, cancel, deadline);
}

}  // namespace kovra::runtime::web
