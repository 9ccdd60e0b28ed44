// The native web-search run: when the service commands INVOKE_NATIVE_TOOL with its permission, the
// desktop checks the command and the permission claim by claim, builds the local envelope, has the
// tool registry authorize (and spend) the call, then runs exactly one search at the provider under an
// 8-second deadline raced against the request's cancellation, and keeps at most three excerpts of
// public https pages. Nothing is retried and nothing is kept afterwards.
//
// Every refusal, the start and end of every search, and the result filter's counters are audit lines
// on standard error: one compact JSON object a line, written whole under the stream's lock. No audit
// line holds the query, the key, a URL or any result text.
//
// Blocking: runs on the chat turn's task.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "runtime/web/native_tools.hpp"
#include "runtime/web/web_search.hpp"

namespace kovra::runtime::web {

inline constexpr std::string_view kNativeToolRefused = "Native tool ไม่ผ่านสิทธิ์หรือขอบเขตงาน; ยังไม่เริ่มค้น";
inline constexpr std::size_t kMaxSearchExcerpts = 3;

struct NativeSearchRun {
  const core::Json& command;  // the service's INVOKE_NATIVE_TOOL answer with its permission
  std::string project_id;
  std::string origin;
  std::string execution_binding;
  std::string raw_intent_hash;
  core::Instant issued{};  // taken just before the request that brought the command was posted
  std::string_view search_key;
  const core::CancellationToken& cancel;
  bool network_consent = false;
  std::shared_ptr<SpentPermissions> spent;  // the run's spent permission ids (rulings: process-wide)
  WebSearchEndpoint endpoint = WebSearchEndpoint::provider();
  const core::Clock& clock = core::system_clock();
};

struct SearchResultCounts {
  std::uint64_t received = 0, checked = 0, accepted = 0, missing_link = 0, https_required = 0,
                private_url = 0, invalid_url = 0, empty_content = 0, duplicate = 0;
};

// {"fragments": [1..3 excerpts], "usage": {...}} or the ApiError of the failed step.
std::expected<core::Json, core::ApiError> run_native_web_search(const NativeSearchRun& run);

// The checks of the command before any envelope: the typed arguments, or the refusal.
std::expected<SearchArguments, core::ApiError> check_native_tool_call(const core::Json& command,
                                                                      std::string_view project_id,
                                                                      std::string_view execution_binding,
                                                                      std::string_view raw_intent_hash);

// Writes the refusal audit line; code, the refusal message, "not_sent", no status, no body.
core::ApiError deny_native_tool(std::string_view code);

// An argument decoding error, dropped: the refusal TOOL_ARGUMENTS_INVALID.
core::ApiError tool_arguments_invalid(ToolCode decoding_error);

// The provider reply filtered into the run's result, or the refusal (see the run's failures).
std::expected<core::Json, core::ApiError> collect_search_fragments(
    const core::Json& reply, const core::Clock& clock = core::system_clock());

core::Json search_result_counts(const SearchResultCounts& counts);

// WEB_SEARCH_FAILED after a reply whose results could not be used.
core::ApiError web_search_diagnostic(const core::ApiError& refusal, std::uint16_t http_status);

}  // namespace kovra::runtime::web
