// What the two command-line diagnostics share: the saved settings they run with (never fixture mode,
// only the "zai" profile), the row of a failed trial, and the admission of each trial's request.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/chat/admission/admission.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

// A copy of the saved settings, taken under the Api lock and released at once. INVALID_INPUT
// (outcome "not_sent") with `refusal` in fixture mode or for a profile other than "zai".
std::expected<Settings, core::ApiError> live_probe_settings(Api& api, std::string_view refusal);

// {label_key: label, "status": "failed", "http_status", "code", "outcome"}; the message and body of
// the error never enter a row.
core::Json failed_probe_row(std::string_view label_key, std::string_view label, const core::ApiError& error);

// A new random request id admitted under "diagnostic:question" with {"question": question}.
std::expected<RequestAdmission, core::ApiError> admit_probe_trial(const std::shared_ptr<Api>& api,
                                                                  std::string_view question);

}  // namespace kovra::app
