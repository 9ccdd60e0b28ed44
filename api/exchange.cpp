/*
 * Sends one JSON request, gathers its answer and turns each outcome into either a JSON value or an
 * ApiError. exchange_json runs post_request and then read_json_reply; both wrap a function in
 * detail that also accepts a deadline and reports its passing as an empty error. The answer is
 * collected up to a size limit, parsed and stripped of the keys before it is returned or
 * classified as a failure. Along the way the client's reach, if it has one, learns how far the
 * request got. Nothing here sends a request a second time.
 */
#include "api/exchange.hpp"

#include <algorithm>

#include "api/network_error.hpp"
#include "api/receipts.hpp"
#include "api/redaction.hpp"

namespace kovra::api {

namespace {

using core::Json;

constexpr const char* kDisconnected = "Response ขาดช่วงก่อนจบ; ไม่มี retry";

bool is_visible_ascii(std::string_view v) {
  // Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7E
  // where it is not.
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Header values as the HTTP library hands them out: visible ASCII, spaces and tabs.
bool is_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

// An id is kept whole or dropped whole, never trimmed, since it is copied into the error record.
// "abc-1" is kept; "abc/1" and an id of 129 characters give nothing.
std::optional<std::string> diagnostic_id(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() > 128) return std::nullopt;
  const bool ok = std::all_of(value->begin(), value->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
  if (!ok) return std::nullopt;
  return std::string(*value);
}

}  // namespace

// Accepts whole seconds from 1 to 86400: "120" gives 120 and "+5" gives 5, while "0", "-1" and the
// date form of the header give nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (value.empty() || !is_visible_ascii(value)) return std::nullopt;
  // Only one sign is taken off, so "++5" fails at the digit test and a lone "+" at the empty test.
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because a wrapped value could land inside the accepted range. With
    // n = 1844674407370955161, the digit 5 still fits and 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n < 1 || n > 86400) return std::nullopt;
  return n;
}

// Matches a case-sensitive prefix, so "application/json; charset=utf-8" is JSON but
// "Application/JSON" is OTHER. The class is only reported; it does not decide whether the body
// gets parsed.
std::string content_type_class(std::optional<std::string_view> value) {
  if (!value) return "MISSING";
  if (value->empty() || !is_header_text(*value)) return "OTHER";
  if (value->starts_with("application/json")) return "JSON";
  if (value->starts_with("text/html")) return "HTML";
  return "OTHER";
}

ReplyFacts reply_facts(const HttpResponse& response) {
  ReplyFacts facts;
  facts.status = response.status();
  if (auto v = response.header("retry-after")) facts.retry_after = parse_retry_after(*v);
  facts.request_id = diagnostic_id(response.header("x-request-id"));
  facts.edge_ray = diagnostic_id(response.header("cf-ray"));
  facts.content_type_class = content_type_class(response.header("content-type"));
  return facts;
}

namespace detail {

// Yields a response once its head has arrived, an ApiError, or an empty error when the deadline
// came first. The body is still unread on success.
std::expected<HttpResponse, Bounded> post_request_until(const ApiClient& client, std::string_view route,
                                                        const Json& body, const RequestKeys& keys,
                                                        const core::CancellationToken& cancel, bool stream,
                                                        std::optional<core::Instant> deadline) {
  // Looked at before the request is built, so this cancel can be reported as not sent. One noticed
  // during the send becomes cancelled_error instead.
  if (cancel.is_cancelled())
    return std::unexpected(core::ApiError::create("CANCELLED", "ยกเลิกก่อนส่งคำขอ", core::kOutcomeNotSent));
  auto request = build_request(client, route, body, keys.kovra_key.expose(), stream);
  if (!request) return std::unexpected(std::move(request).error());
  auto response = send_or_cancel(std::move(*request), cancel, deadline);
  // Noted before the switch on the failure kind, so cancelled and timed-out sends are weighed too,
  // not just transport failures.
  if (client.reach) {
    // Only a connection or handshake that never completed kept every byte of the request here.
    if (response)
      client.reach->note_answered();
    else if (!response.error().request_unsent)
      client.reach->note_sent();
  }
  if (response) return std::move(*response);
  switch (response.error().kind) {
    case SendFailure::Kind::Cancelled:
      return std::unexpected(core::cancelled_error());
    case SendFailure::Kind::TimedOut:
      return std::unexpected(Bounded{});
    case SendFailure::Kind::Transport:
      break;
  }
  return std::unexpected(network_error(client.origin, response.error()));
}

// Owns the response, so each return, early ones included, also ends its transfer. An empty error
// again means that the deadline passed.
std::expected<Json, Bounded> read_json_reply_until(HttpResponse response, const RequestKeys& keys,
                                                   const core::CancellationToken& cancel,
                                                   std::optional<core::Instant> deadline) {
  // Copies what it needs from the head, so the facts do not depend on the response's header
  // storage.
  const ReplyFacts facts = reply_facts(response);
  std::string buffer;
  for (;;) {
    BodyRead read = response.next_chunk(cancel, deadline);
    // Tested outside the switch because a break inside it would leave only the switch, not the
    // loop.
    if (read.kind == BodyRead::Kind::End) break;
    switch (read.kind) {
      case BodyRead::Kind::Cancelled:
        return std::unexpected(core::cancelled_error());
      case BodyRead::Kind::TimedOut:
        return std::unexpected(Bounded{});
      case BodyRead::Kind::Failed:
        return std::unexpected(core::unknown_outcome_error("DISCONNECTED", kDisconnected));
      default:
        break;
    }
    // Tested before appending, so the buffer never exceeds the limit. Exactly 4,000,000 bytes are
    // accepted; 3,999,000 held plus a chunk of 1,001 are refused.
    if (buffer.size() + read.bytes.size() > kMaxReplyBytes)
      return std::unexpected(core::unknown_outcome_error("RESPONSE_LIMIT", "Response เกินขอบเขต"));
    buffer.append(read.bytes);
  }

  std::optional<Json> value;
  // A parse failure is not an error yet: what it means depends on the status below.
  if (auto parsed = core::parse_json(buffer, core::ParseOptions{.refuse_bom = true}))
    value = std::move(*parsed);
  // The raw text has not been redacted, so it is wiped as soon as the parsed value exists.
  core::wipe(buffer);
  // Must come before the returns below, since the value leaves on success and inside an error
  // alike.
  if (value) redact_secrets(*value, keys);

  if (value) settle_rate_limit_diagnostic(facts.status, *value, facts.retry_after);

  // A 2xx status with unreadable JSON is still an error, but its outcome says that a response was
  // received.
  if (facts.status >= 200 && facts.status <= 299) {
    if (value) return std::move(*value);
    core::ApiError error =
        core::ApiError::create("INVALID_JSON", "Kovra ตอบ JSON ไม่ถูกต้อง", core::kOutcomeResponseReceived);
    error.status = facts.status;
    return std::unexpected(std::move(error));
  }
  // The unreadable body is left out of the error; this record, built from the headers, stands in
  // for it.
  if (!value) {
    Json built = {
        {"request_id", facts.request_id ? Json(*facts.request_id) : Json(nullptr)},
        {"transport_diagnostic",
         {{"response_format", "NON_JSON"},
          {"content_type", facts.content_type_class},
          {"edge_ray", facts.edge_ray ? Json(*facts.edge_ray) : Json(nullptr)}}},
    };
    // The ids come from the service's headers and could repeat a key, so this record is redacted
    // as well.
    redact_secrets(built, keys);
    value = std::move(built);
  }
  // Reached for each status outside 2xx, redirects included, as the transfer does not follow them.
  // The value is set by now in either case.
  return std::unexpected(classify_answer_receipt(facts.status, std::move(value), kExchangeContext));
}

}  // namespace detail

void settle_rate_limit_diagnostic(std::uint16_t status, Json& value,
                                  std::optional<std::uint64_t> retry_after) {
  if (status != 429) return;
  auto scope = quota_scope(status, value);
  // Both parts are needed. With a scope and a "retry-after" of "30" the member is replaced and
  // says 30; with "0", which does not parse, the service's own member is erased.
  if (scope && retry_after) {
    value["rate_limit_diagnostic"] = Json{{"authority", "NATIVE_KOVRA_RATE_LIMIT"},
                                          {"scope", *scope},
                                          {"retry_after_seconds", *retry_after},
                                          {"provider_called", false}};
  } else if (value.is_object()) {
    value.erase("rate_limit_diagnostic");
  }
}

std::expected<HttpResponse, core::ApiError> post_request(const ApiClient& client, std::string_view route,
                                                         const Json& body, const RequestKeys& keys,
                                                         const core::CancellationToken& cancel, bool stream) {
  auto response = detail::post_request_until(client, route, body, keys, cancel, stream, std::nullopt);
  if (response) return std::move(*response);
  // Without a deadline the wait cannot time out; the client's own total time-out is a NETWORK failure.
  if (!response.error())
    return std::unexpected(network_error(client.origin, SendFailure{SendFailure::Kind::Transport}));
  // The first dereference reaches the optional and the second the error in it, which the test
  // above showed to be present.
  return std::unexpected(std::move(*response.error()));
}

std::expected<Json, core::ApiError> read_json_reply(HttpResponse response, const RequestKeys& keys,
                                                    const core::CancellationToken& cancel) {
  auto value = detail::read_json_reply_until(std::move(response), keys, cancel, std::nullopt);
  if (value) return std::move(*value);
  // No deadline was passed, so an empty error is not expected; it is mapped here so that the
  // dereference below always has an error to move.
  if (!value.error()) return std::unexpected(core::unknown_outcome_error("DISCONNECTED", kDisconnected));
  return std::unexpected(std::move(*value.error()));
}

// Passes false for stream, so a stream route ends as INVALID_ROUTE. The body is read only if the
// head arrived, and the first failure is returned as it is.
std::expected<Json, core::ApiError> exchange_json(const ApiClient& client, std::string_view route,
                                                  const Json& body, const RequestKeys& keys,
                                                  const core::CancellationToken& cancel) {
  auto response = post_request(client, route, body, keys, cancel, false);
  if (!response) return std::unexpected(std::move(response).error());
  return read_json_reply(std::move(*response), keys, cancel);
}

}  // namespace kovra::api
