/*
 * Completes a request body by route and returns it with the keys to send it under. Checks on the
 * effort come before the profile is resolved and before a provider key is written into the body,
 * so a refused request never carries one. The confirmation route leaves early with its body
 * unchanged.
 */
#include "app/chat/admission/generation_fields.hpp"

#include <string>
#include <utility>

#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "core/result.hpp"

namespace kovra::app {

std::expected<OutgoingRequest, core::ApiError> add_generation_fields(const RequestAdmission& admission,
                                                                     std::string_view route, core::Json body,
                                                                     const core::Json& native_tools) {
  const bool confirmation = route == kConfirmQuestionRoute;
  api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, !confirmation, admission.fixture));
  const core::Json effort_mode = member_or_null(body, "effort_mode");
  // An absent member passes, but an explicit null is refused, because the test is on presence and
  // null equals neither word.
  if (body.contains("effort_mode") && !core::equal(effort_mode, "auto") &&
      !core::equal(effort_mode, "manual")) {
    return std::unexpected(invalid_input(std::string(kEffortModeInvalid)));
  }
  // The authority is demanded for the streamed work request alone; an analysis may ask for "auto"
  // without it.
  if (route == kChatStreamRoute && core::equal(effort_mode, "auto")) {
    const core::Json auto_effort = member_or_null(member_or_null(body, "confirmed_intent"), "auto_effort");
    if (!core::equal(member_or_null(auto_effort, "authority"), "SERVER_AUTO_EFFORT") ||
        !member_or_null(auto_effort, "resolved_effort").is_string()) {
      return std::unexpected(invalid_input(std::string(kAutoEffortNotAuthorised)));
    }
  }
  if (route == kAnalyzeRoute && core::equal(member_or_null(body, "web_enabled"), true)) {
    body["native_tool_registry_version"] = 1;
    body["native_tools"] = native_tools;
  }
  // Leaving here keeps provider, model and provider key out of a confirmation.
  if (confirmation) return OutgoingRequest{std::move(body), std::move(keys)};

  const ProfileEntry profile = KOVRA_TRY(resolve_profile(admission.settings));
  body["provider"] = std::string(profile.provider);
  body["model"] = std::string(profile.model);
  if (route == kChatStreamRoute) {
    body["native_code_web_version"] = 2;
    body["client_request_id"] = admission.request_id;
    // The key is copied into the body as plain text, under "api_key" here and "provider_key" on
    // the other routes.
    body["api_key"] = std::string(keys.provider_key.expose());
    body["endpoint"] = nullptr;
    body["generation"] = core::Json{{"effort", admission.settings.effort}};
  } else {
    body["provider_key"] = std::string(keys.provider_key.expose());
  }
  return OutgoingRequest{std::move(body), std::move(keys)};
}

}  // namespace kovra::app
