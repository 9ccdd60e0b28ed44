/*
 * Runs one commanded web search from permission check to filtered result. Control enters at
 * run_native_web_search: the command is checked against its permission claims, authorize turns
 * them into a local envelope and spends the permission, search_once makes the request, and
 * collect_search_fragments reduces the reply to excerpts. Authorization has to come before the
 * request, because it is what consumes the permission id held in the set shared through run.spent.
 * Failures travel as ApiError values; those after the START audit line are tagged with the
 * permission id, while earlier ones are returned untagged.
 */
#include "runtime/web/native_search.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include "core/result.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8.hpp"
#include "runtime/web/address_policy.hpp"
#include "runtime/web/audit.hpp"
#include "runtime/web/capture_types.hpp"

namespace kovra::runtime::web {
namespace {

using core::Json;

constexpr std::int64_t kMaxLifetimeMs = 120'000;
constexpr auto kSearchDeadline = std::chrono::seconds(8);
constexpr std::size_t kLabelChars = 200;
constexpr std::size_t kContentChars = 1'800;
constexpr std::size_t kPublishedChars = 64;

// A missing member and a non-object parent both give the same static null, so lookups can be
// chained without checks between them: an absent "permission" makes its "claims" null too, and a
// comparison with expected text then fails. The result refers into the caller's value, which must
// outlive it.
const Json& member(const Json& value, std::string_view name) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  const auto found = value.find(name);
  return found == value.end() ? null_value : *found;
}

bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Unsigned storage is compared as unsigned, since reading a huge value as int64 would wrap:
// 18446744073709551615 would otherwise equal -1. A float such as 1.0 is refused, even where its
// value matches.
bool integer_is(const Json& value, std::int64_t n) {
  if (!value.is_number_integer()) return false;
  if (value.is_number_unsigned())
    return n >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(n);
  return value.get<std::int64_t>() == n;
}

// Gives nullopt for a non-integer, a negative number or an unsigned one above INT64_MAX, so
// 9223372036854775808 is rejected instead of turning negative in the cast.
std::optional<std::int64_t> non_negative(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::int64_t>(v);
}

void write_audit_line(const Json& line) { audit(stderr_audit_sink(), line); }

void audit_search(std::string_view action, std::string_view status) {
  write_audit_line(Json{{"action", std::string(action)},
                        {"stage", "NATIVE_TOOL_AUDIT"},
                        {"status", std::string(status)},
                        {"tool", std::string(kWebSearchTool)}});
}

// Counts characters, not bytes, so a cut does not split a multi-byte character: two characters of
// a text made of three-byte letters give 6 bytes. A length of 0 still advances one byte, which
// keeps the loop moving and counts that byte as a character.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    const std::size_t len = core::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

// A value that is not a string counts as blank, so once this returns false the caller may take a
// string reference, which would throw on another type.
bool blank(const Json& value) {
  return !value.is_string() || core::trim_unicode_space(value.get_ref<const std::string&>()).empty();
}

Json zero_usage(int search_requests) {
  return Json{{"input_tokens", 0},
              {"output_tokens", 0},
              {"provider_attempts", 0},
              {"search_requests", search_requests}};
}

// The permission's claims and the command name this one search of this project, turn and intent, with
// the fixed network and limits; any member that differs refuses the call.
bool claims_hold(const Json& command, const Json& claims, std::string_view project_id,
                 std::string_view execution_binding, std::string_view raw_intent_hash) {
  // Comparisons are exact in type and value, and an absent member reads as null and fails. The
  // is_string test on the signature must stay ahead of get_ref, which throws when the value is not
  // a string.
  return text_is(member(claims, "native_tool"), kWebSearchTool) &&
         integer_is(member(claims, "schema_version"), 1) &&
         text_is(member(claims, "authority"), "SERVER_WEB_PERMISSION") &&
         text_is(member(claims, "purpose"), "WEB_TOOL_EXECUTE") &&
         text_is(member(claims, "project_id"), project_id) &&
         text_is(member(claims, "execution_binding"), execution_binding) &&
         text_is(member(claims, "raw_intent_hash"), raw_intent_hash) &&
         text_is(member(member(claims, "request"), "action"), "SEARCH") &&
         text_is(member(claims, "allowed_network"), "PUBLIC_HTTPS_ONLY") &&
         integer_is(member(claims, "max_search_requests"), 1) &&
         integer_is(member(claims, "max_sources"), 3) &&
         text_is(member(command, "network"), "PUBLIC_HTTPS_ONLY") &&
         integer_is(member(command, "timeout_seconds"), 8) &&
         integer_is(member(command, "max_response_bytes"), 1'048'576) &&
         core::equal(member(command, "automatic_retry"), Json(false)) &&
         member(member(command, "permission"), "signature").is_string() &&
         !member(member(command, "permission"), "signature").get_ref<const std::string&>().empty();
}

// The permission's lifetime, from the service's two times: both present, in order, and no longer
// than the longest a search permission may live.
std::optional<std::chrono::milliseconds> permission_lifetime(const Json& claims) {
  // Only the difference of the two service times is used, so the service's clock need not agree
  // with the local one. Both are non-negative and in order before the subtraction, so it cannot
  // overflow. Issued at 1000 and expiring at 121000 gives 120000 ms, which is accepted; expiring
  // at 121001 is refused.
  const auto issued = non_negative(member(claims, "issued_at_ms"));
  const auto expires = non_negative(member(claims, "expires_at_ms"));
  if (!issued || !expires || *expires <= *issued || *expires - *issued > kMaxLifetimeMs) return std::nullopt;
  return std::chrono::milliseconds(*expires - *issued);
}

// Every failure once the search has been let through names the permission it spent and the tool, so
// the service can match the refusal to its own call.
core::ApiError tag_search_failure(core::ApiError error, const std::string& permission_id) {
  // An error without a body is passed through unchanged. Where there is a body, its other members
  // stay: an existing web_diagnostic object keeps entries such as the result counters and just
  // gains the tool name.
  if (!error.body) return error;
  Json& body = *error.body;
  body["request_id"] = permission_id;
  if (!body["web_diagnostic"].is_object()) body["web_diagnostic"] = Json::object();
  body["web_diagnostic"]["native_tool"] = std::string(kWebSearchTool);
  return error;
}

// Refused before any request leaves: arguments the provider client would not send, or no search key.
std::optional<core::ApiError> entry_refusal(const SearchArguments& arguments, std::string_view key) {
  // The false argument reports that no request was sent, in the same position where search_once
  // passes its sent flag.
  if (!validate_search_arguments(arguments))
    return web_search_failure(kToolArgumentsInvalid, std::nullopt, false);
  if (key.empty()) return web_search_failure("WEB_SEARCH_KEY_MISSING", std::nullopt, false);
  return std::nullopt;
}

// The one provider request, bounded by the search deadline and the turn's cancellation; a timeout or
// cancel says whether the request had already been sent, since a sent one counts against the usage.
std::expected<SearchReply, core::ApiError> search_once(const NativeSearchRun& run,
                                                       const SearchArguments& arguments) {
  // The request call works on this very flag, as an atomic cannot be copied. It is read after a
  // failure to tell a request that had gone out from one stopped earlier.
  std::atomic<bool> started{false};
  // An absolute instant on the steady clock, so the limit covers the whole call and a change of
  // the wall clock does not move it.
  const core::Instant deadline = std::chrono::steady_clock::now() + kSearchDeadline;
  auto reply = post_web_search(run.endpoint, run.search_key, arguments.query, arguments.limit, started,
                               run.cancel, deadline);
  if (reply) return std::move(*reply);
  const bool sent = started.load();
  switch (reply.error().kind) {
    case SearchFailure::Kind::kTimedOut:
      return std::unexpected(web_search_failure("WEB_SEARCH_TIMEOUT", std::nullopt, sent));
    case SearchFailure::Kind::kCancelled: {
      core::ApiError cancelled = core::cancelled_error();
      // A cancelled search still reports its cost: search_requests is 1 if the request had gone
      // out and 0 if not.
      cancelled.body = Json{{"automatic_retry", false}, {"web_usage", zero_usage(sent ? 1 : 0)}};
      return std::unexpected(std::move(cancelled));
    }
    case SearchFailure::Kind::kFailed:
      break;
  }
  return std::unexpected(std::move(reply.error().error));
}

// Builds the envelope from the run's own scope, then has the registry compare the call with it and
// spend the permission. The arguments returned are those the registry parsed, and these are what
// the search uses.
std::expected<SearchArguments, core::ApiError> authorize(const NativeSearchRun& run,
                                                         const SearchArguments& arguments,
                                                         const std::string& permission_id) {
  const Json& claims = member(member(run.command, "permission"), "claims");
  const auto lifetime = permission_lifetime(claims);
  // A claim id that is not a string is refused here; run_native_web_search hands such an id over
  // as an empty string.
  if (!lifetime || !member(claims, "id").is_string())
    return std::unexpected(deny_native_tool(kToolEnvelopeInvalid));
  const ToolScope scope{run.project_id, run.origin, run.execution_binding};
  // Expiry is counted from run.issued, a local instant, for the length the service granted. The
  // clock is read again for the authorization below, so a permission that runs out between the two
  // steps is still refused.
  auto envelope = check_tool_envelope(scope, permission_id, arguments, run.issued, *lifetime,
                                      run.network_consent, run.clock.now());
  if (!envelope) return std::unexpected(deny_native_tool(envelope.error()));
  // The registry lives for this call alone, but it holds the run's shared set, so spent ids
  // outlast it and a second use of the same permission can be recognised.
  NativeToolRegistry registry = builtin_tool_registry(run.spent);
  auto granted = authorize_native_tool(registry, kWebSearchTool, encode_search_arguments(arguments), scope,
                                       *envelope, run.clock.now());
  if (!granted) return std::unexpected(deny_native_tool(granted.error()));
  return std::move(*granted);
}

}  // namespace

// The outcome is fixed to "not sent", so a caller that refuses after a reply has arrived must
// replace it, as collect_search_fragments does for unusable results.
core::ApiError deny_native_tool(std::string_view code) {
  write_audit_line(Json{{"action", "Deny"},
                        {"reason", std::string(code)},
                        {"stage", "NATIVE_TOOL_AUDIT"},
                        {"tool", std::string(kWebSearchTool)}});
  return core::ApiError::create(std::string(code), std::string(kNativeToolRefused), core::kOutcomeNotSent);
}

// Compares the envelope fields before decoding the arguments, so a command with wrong claims is
// refused as an invalid envelope whatever its arguments hold. Nothing is spent here; that is left
// to authorize.
std::expected<SearchArguments, core::ApiError> check_native_tool_call(const core::Json& command,
                                                                      std::string_view project_id,
                                                                      std::string_view execution_binding,
                                                                      std::string_view raw_intent_hash) {
  const Json& tool_call = member(command, "tool_call");
  const Json& claims = member(member(command, "permission"), "claims");
  if (!text_is(member(command, "authority"), "SERVER_NATIVE_TOOL") ||
      !text_is(member(command, "command"), "INVOKE_NATIVE_TOOL") ||
      !text_is(member(tool_call, "name"), kWebSearchTool) ||
      !core::equal(member(tool_call, "id"), member(claims, "id")) ||
      !claims_hold(command, claims, project_id, execution_binding, raw_intent_hash))
    return std::unexpected(deny_native_tool(kToolEnvelopeInvalid));
  auto arguments = decode_search_arguments(member(tool_call, "arguments"));
  if (!arguments) return std::unexpected(tool_arguments_invalid(arguments.error()));
  if (!validate_search_arguments(*arguments)) return std::unexpected(deny_native_tool(kToolArgumentsInvalid));
  // The query must equal the permitted one exactly, with no trimming or case folding. Validation
  // accepts limits 1 to 3, but this call needs 3: a limit of 2 passes the line above and is
  // refused here as out of scope.
  if (!text_is(member(member(claims, "request"), "query"), arguments->query) || arguments->limit != 3)
    return std::unexpected(deny_native_tool(kToolScopeInvalid));
  return std::move(*arguments);
}

core::ApiError tool_arguments_invalid(ToolCode /*decoding_error*/) {
  return deny_native_tool(kToolArgumentsInvalid);
}

Json search_result_counts(const SearchResultCounts& c) {
  return Json{{"accepted", c.accepted},
              {"checked", c.checked},
              {"duplicate", c.duplicate},
              {"empty_content", c.empty_content},
              {"https_required", c.https_required},
              {"invalid_url", c.invalid_url},
              {"missing_link", c.missing_link},
              {"private_url", c.private_url},
              {"received", c.received}};
}

// Each checked result ends in exactly one other counter, so checked equals accepted plus the six
// rejection counts. For five results that are private, empty, good, a repeat of the good one, and
// good, checked is 5, accepted is 2, and private_url, empty_content and duplicate are 1 each.
std::expected<Json, core::ApiError> collect_search_fragments(const Json& reply, const core::Clock& clock) {
  const Json& results = member(reply, "search_result");
  if (!results.is_array()) return std::unexpected(deny_native_tool("WEB_SEARCH_RESPONSE_INVALID"));
  // A clock before the epoch gives 0, so the retrieval time is never negative. One reading serves
  // the whole reply, giving its excerpts the same time.
  const std::int64_t now_ms = std::max<std::int64_t>(clock.unix_ms(), 0);
  SearchResultCounts counts;
  counts.received = results.size();
  std::set<std::string> urls;
  Json fragments = Json::array();
  for (const Json& result : results) {
    // Stops once three are accepted, so checked can be below received: with ten results and the
    // first three good, received is 10 and checked is 3.
    if (counts.accepted >= kMaxSearchExcerpts) break;
    ++counts.checked;
    const Json& link = member(result, "link");
    if (blank(link)) {
      ++counts.missing_link;
      continue;
    }
    auto url = check_public_https_url(link.get_ref<const std::string&>());
    if (!url) {
      if (url.error().code == kWebPublicHttpsRequired)
        ++counts.https_required;
      else if (url.error().code == kWebPrivateAddressDenied)
        ++counts.private_url;
      else
        ++counts.invalid_url;
      continue;
    }
    const Json& content = member(result, "content");
    if (blank(content)) {
      ++counts.empty_content;
      continue;
    }
    std::string normalized = api::serialize_url(*url);
    // Duplicates are found on the serialized URL, so spellings that serialize alike count as one
    // page. The insert follows the content check on purpose of order: a result without content
    // does not claim its URL, and a later result with the same URL can still be accepted.
    if (!urls.insert(normalized).second) {
      ++counts.duplicate;
      continue;
    }
    ++counts.accepted;
    const Json& title = member(result, "title");
    const Json& published = member(result, "publish_date");
    // Ids come from the counter just raised, so they run W1, W2, W3 without gaps even when results
    // between them were rejected. A title that is not a string becomes an empty label, while such
    // a date is left unset.
    WebFragment excerpt{
        .id = "W" + std::to_string(counts.accepted),
        .label = title.is_string() ? first_chars(title.get_ref<const std::string&>(), kLabelChars) : "",
        .kind = std::string(kFragmentSearchExcerpt),
        .url = std::move(normalized),
        .content = first_chars(content.get_ref<const std::string&>(), kContentChars),
        .image = std::nullopt,
        .published_at = published.is_string() ? std::optional<std::string>(first_chars(
                                                    published.get_ref<const std::string&>(), kPublishedChars))
                                              : std::nullopt,
        .retrieved_at_ms = now_ms};
    fragments.push_back(to_json(excerpt));
  }
  // Written before the outcome is decided, so a reply with no usable result leaves its counters in
  // the audit as well.
  write_audit_line(Json{{"results", search_result_counts(counts)},
                        {"stage", "NATIVE_SEARCH_RESULT_AUDIT"},
                        {"tool", std::string(kWebSearchTool)}});
  if (!fragments.empty()) {
    return Json{{"fragments", std::move(fragments)},
                {"usage",
                 {{"input_tokens", 0},
                  {"output_tokens", 0},
                  {"provider_attempts", 0},
                  {"search_requests", 1},
                  {"search_tool_calls", 1}}}};
  }
  // Separates a provider that returned nothing from one whose results were all filtered out. The
  // outcome and usage are then set to show that a reply came back and one request was used.
  core::ApiError refusal =
      deny_native_tool(counts.received == 0 ? "WEB_SEARCH_EMPTY_RESULTS" : "WEB_NO_USABLE_SEARCH_RESULTS");
  refusal.outcome = core::kOutcomeResponseReceived;
  refusal.body =
      Json{{"web_diagnostic", {{"results", search_result_counts(counts)}}}, {"web_usage", zero_usage(1)}};
  return std::unexpected(std::move(refusal));
}

// Moves the specific refusal code into "reason" under one common failure code. Counters are copied
// when the refusal has them; a reply without a result array is refused before counting and so has
// none.
core::ApiError web_search_diagnostic(const core::ApiError& refusal, std::uint16_t http_status) {
  core::ApiError error = core::ApiError::create("WEB_SEARCH_FAILED", std::string(kWebSearchFailed),
                                                core::kOutcomeResponseReceived);
  Json diagnostic = {{"phase", "SEARCH"}, {"reason", refusal.code}, {"provider_http_status", http_status}};
  if (refusal.body) {
    const Json& results = member(member(*refusal.body, "web_diagnostic"), "results");
    if (!results.is_null()) diagnostic["results"] = results;
  }
  error.body = Json{{"error", {{"code", "WEB_SEARCH_FAILED"}}},
                    {"web_diagnostic", std::move(diagnostic)},
                    {"web_usage", zero_usage(1)}};
  return error;
}

// The order matters: command checks, authorization, cancellation, then the request. Each step
// relies on the earlier ones having passed, and the arguments searched are the granted ones.
std::expected<Json, core::ApiError> run_native_web_search(const NativeSearchRun& run) {
  const SearchArguments arguments = KOVRA_TRY(
      check_native_tool_call(run.command, run.project_id, run.execution_binding, run.raw_intent_hash));
  const Json& permission_id = member(member(member(run.command, "permission"), "claims"), "id");
  const std::string id = permission_id.is_string() ? permission_id.get<std::string>() : std::string();
  const SearchArguments granted = KOVRA_TRY(authorize(run, arguments, id));
  // The permission is already spent at this point, so a cancel here ends the run without a START
  // line and the same permission id cannot be used for another attempt.
  if (run.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  audit_search("Search", "START");
  // Runs after the START line, so a missing key is audited as a start followed by a failure, just
  // like a failed request.
  std::optional<core::ApiError> refused = entry_refusal(granted, run.search_key);
  std::expected<SearchReply, core::ApiError> reply =
      refused ? std::expected<SearchReply, core::ApiError>(std::unexpect, std::move(*refused))
              : search_once(run, granted);
  if (!reply) {
    audit_search("Deny", "FAILED");
    return std::unexpected(tag_search_failure(std::move(reply.error()), id));
  }
  // COMPLETE means that a reply arrived, not that it held usable results; a refusal from the
  // filter below can still follow it.
  audit_search("Search", "COMPLETE");
  auto collected = collect_search_fragments(reply->json, run.clock);
  if (!collected)
    return std::unexpected(
        tag_search_failure(web_search_diagnostic(collected.error(), reply->http_status), id));
  return collected;
}

}  // namespace kovra::runtime::web
