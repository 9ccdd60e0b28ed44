// The check of the service's request to search the web while it writes code (REQUEST_CODE_WEB_CONSENT):
// before the user is asked anything, the request must belong to this very turn (project, execution
// binding, raw intent hash, provider and model), name the web-search tool with well-formed arguments,
// offer exactly the answers "Y" and "N", carry no permission, and give one of the four reasons the
// desktop can explain. From the checked request it builds the text of the consent dialog. Pure.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kConsentMismatch = "Server web consent ไม่ตรงงาน";
inline constexpr std::string_view kConsentIdMissing = "Consent ID ไม่ครบ";
inline constexpr std::string_view kSearchArgumentsMissing = "Search arguments ไม่ครบ";
inline constexpr std::string_view kUncertaintyMissing = "AI ไม่ส่งเหตุผลขอค้น";
inline constexpr std::string_view kReasonUnsupported = "เหตุผลขอค้นไม่รองรับ";

// The five texts of the turn the request must name.
struct CodeWebTurnBinding {
  std::string project_id;
  std::string execution_binding;
  std::string raw_intent_hash;
  std::string provider;  // the provider slot of the turn's generation profile
  std::string model;     // its model id
};

// The request's "code_freshness" names the service's code-web authority ("SERVER_CODE_WEB") and the
// integer schema version 2 (2.0 does not count). Consent requests and the tool calls that rest on them
// carry the same pair.
bool is_code_web_freshness(const core::Json& freshness);

// The dialog's prompt text, or INVALID_INPUT (outcome "not_sent") with the message of the first
// failed check.
std::expected<std::string, core::ApiError> check_code_web_consent_request(const core::Json& request,
                                                                          const CodeWebTurnBinding& turn);

}  // namespace kovra::app
