// `check_saved_project`: the service's syntax check of the project as it is saved on disk, under
// the activity "ตรวจ syntax". Without preflight the check is recorded as runtime observations (a
// "PENDING" one before the service is asked, the service's verdict after), so that the next chat
// turn can report it; with preflight only the service is asked.
#pragma once
#include <expected>
#include <memory>
#include <string_view>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kSavedProjectUnavailable = "Project unavailable";
inline constexpr std::string_view kSavedProjectChanged = "Project changed";

struct SavedProjectStates {
  std::shared_ptr<Api> api;  // absent when it could not be built: "API host ไม่พร้อมใช้งาน"
  Projects& projects;
  Runs& runs;
  std::shared_ptr<Activity> activity;
};

// The service's source-check record (verification_source "SAVED_PROJECT"), or INVALID_INPUT with
// outcome "not_sent" (the slot's busy text, "Project unavailable", "Project changed", a scan or
// observation text, "Saved source snapshot missing"); a failed service check passes unchanged.
std::expected<core::Json, core::ApiError> check_saved_project(const SavedProjectStates& states,
                                                              std::string_view project_id, bool preflight);

}  // namespace kovra::app
