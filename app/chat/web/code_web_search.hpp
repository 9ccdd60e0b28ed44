// The tool-call step of the code-web consent flow: a permitted web search that rests on a consent the
// user gave in this turn and on the turn's model. It reads the user's web-search key, runs the one
// search (runtime/web/native_search.hpp), reports the result or the failure to the service, hands the
// service's answer to the web evidence cache, and records the outcome in the turn's CodeWebFacts. A
// failed search is not an error of the flow: it is reported, kept for the turn's reply, and the flow
// parks. Also `require_search_key`, the one rule for a missing web-search key.
#pragma once
#include <expected>
#include <optional>

#include "app/api/settings.hpp"
#include "app/chat/web/code_web_consent.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace kovra::app {

inline constexpr std::string_view kNoConsentForCall = "ยังไม่ได้รับ Y สำหรับ Tool call นี้";
inline constexpr std::string_view kCodeToolAuthority = "Server code tool authority ไม่ครบ";
inline constexpr std::string_view kToolCallIdMissing = "Tool call ID ไม่ครบ";
inline constexpr std::string_view kToolCallRepeated = "Tool call ซ้ำหรือเกินขอบเขต";
inline constexpr std::string_view kToolPermissionModel = "Tool permission ไม่ตรงโมเดลของงาน";
inline constexpr std::string_view kToolFailureCommand = "Server tool failure command ไม่ครบ";
// The self-test fixture's stand-in for the web-search key: sent only to the loopback fixture.
inline constexpr std::string_view kFixtureSearchKey = "sample-web-lookup-dummy-tkn1";
// The credential slot of the web-search provider's general interface.
inline constexpr std::string_view kWebSearchSlot = "zai_general";
inline constexpr std::size_t kMaxToolCalls = 3;

enum class CodeWebStep { kNextPoll, kParked };

// The key, or WEB_SEARCH_KEY_MISSING (not_sent) when none is stored.
std::expected<core::SecretString, core::ApiError> require_search_key(std::optional<core::SecretString> key);

// The web-search key of the turn: the fixture's stand-in, or the stored key of the connection's origin.
std::expected<core::SecretString, core::ApiError> read_search_key(const Settings& settings, bool fixture);

// The permission's claimed provider and model are the turn's generation profile's.
std::expected<void, core::ApiError> check_tool_permission_model(const Settings& settings,
                                                                const core::Json& answer);

// One tool-call answer of the poll: the next poll after a supplied result, parked after a reported
// failure, or the error that ends the flow.
std::expected<CodeWebStep, core::ApiError> run_code_web_tool_call(const CodeWebFlow& flow, CodeWebRun& run,
                                                                  const core::Json& answer,
                                                                  const core::CancellationToken& token);

}  // namespace kovra::app
