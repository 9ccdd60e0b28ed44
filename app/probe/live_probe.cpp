/*
 * Prepares and records diagnostic trials: it refuses unsuitable settings before anything is sent,
 * registers each trial as an API request, and turns an error into a report row.
 */
#include "app/probe/live_probe.hpp"

#include "app/probe/probe_question.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {

std::expected<Settings, core::ApiError> live_probe_settings(Api& api, std::string_view refusal) {
  Settings settings;
  {
    // The inner scope frees the lock before the checks, so the caller works on its own copy.
    ApiLock inner = KOVRA_TRY(lock_api(api));
    settings = inner->settings;
  }
  if (api.fixture || settings.profile != kProbeProfile)
    return std::unexpected(core::ApiError::create("INVALID_INPUT", std::string(refusal), core::kOutcomeNotSent));
  return settings;
}

core::Json failed_probe_row(std::string_view label_key, std::string_view label, const core::ApiError& error) {
  core::Json row = core::Json::object();
  row[std::string(label_key)] = label;
  row["status"] = "failed";
  // The key is present even without an HTTP status, as null.
  row["http_status"] = error.status ? core::Json(*error.status) : core::Json(nullptr);
  row["code"] = error.code;
  row["outcome"] = error.outcome;
  return row;
}

std::expected<RequestAdmission, core::ApiError> admit_probe_trial(const std::shared_ptr<Api>& api,
                                                                  std::string_view question) {
  // A fresh id per call keeps repeated trials of one question apart.
  return register_api_request(api, core::new_uuid_v4(), kQuestionProbeLabel, core::Json{{"question", question}});
}

}  // namespace kovra::app
