// The desktop workflow of a turn that checks, builds, tests or repairs the project: one decide
// request to "/v1/desktop/workflow/decide" and the checks that bind the service's workflow record to
// that request, and the one local executor recipe the desktop runs. The checks are pure; the
// exchange blocks the caller's task and holds no lock while it waits.
//
// How to call, once per stage:
//   const Json reply = KOVRA_TRY(decide_workflow(admission.client, admission.settings,
//                                                admission.fixture, request, admission.cancel));
//   KOVRA_TRY_VOID(check_workflow_record(request, reply));
//   if (reply["command"] == "CHECK") KOVRA_TRY_VOID(check_native_executor_recipe(reply));
// The first request has stage "INITIAL" with workflow_id and evidence null; later ones are the same
// object with stage, the first record's workflow_id and the check report as evidence.
#pragma once
#include <expected>
#include <string_view>

#include "api/client.hpp"
#include "app/api/settings.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kWorkflowDecideRoute = "/v1/desktop/workflow/decide";
inline constexpr std::string_view kWorkflowAuthority = "SERVER_DESKTOP_WORKFLOW";
inline constexpr std::string_view kNativeExecutorRecipe = "CARGO_BUILD_THEN_TEST_ON_BUILD_SUCCESS_V1";
inline constexpr std::string_view kWorkflowBindingDiffers = "Server workflow binding ไม่ตรงคำขอ";
inline constexpr std::string_view kNoNativeExecutorCommand = "ไม่มี Server command สำหรับ native executor นี้";

// Posts the request unchanged with the connection's Kovra key (no provider key) and returns the
// service's reply unchecked, or the key loader's or the exchange's error as it is. Never retries.
std::expected<core::Json, core::ApiError> decide_workflow(const api::ApiClient& client,
                                                          const Settings& settings, bool fixture,
                                                          const core::Json& request,
                                                          const core::CancellationToken& cancel);

// The record names this request: authority, schema 1, project and issue ids, the SHA-256 label of
// the proposed response text (of "" when it is not a text), the stage, and a UUID workflow id that
// equals the request's once the request carries one. INVALID_INPUT "not_sent" otherwise.
std::expected<void, core::ApiError> check_workflow_record(const core::Json& request,
                                                          const core::Json& record);

// A checked record whose command is "CHECK" with the one recipe the desktop knows; nothing is run.
std::expected<void, core::ApiError> check_native_executor_recipe(const core::Json& record);

}  // namespace kovra::app
