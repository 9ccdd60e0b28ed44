// Asks the service for the runtime decision of a Build, Test or Run and hands back its record only
// once check_runtime_authority has proved that it answers exactly the request sent.
//
// How a run start calls it, from its task (it blocks on the exchange):
//   core::Json request = { "project_id", "run_id", "action", "current_files" (the captured
//                          inventory), "runtime_facts" {"observations": ...}, "check_only", ... };
//   auto record = prepare_runtime_request(api, run_id, request, run_cancel);
// The request is admitted into the Api state's table of active requests under `request_id` with the
// tag "internal:runtime" (so cancel_api_request of that id, or firing `cancel`, ends it with the
// shared CANCELLED error), posted unchanged to "/v1/desktop/runtime/prepare" with the Kovra key,
// and leaves the table however it ends. Admission, key and exchange failures come back unchanged;
// a refused record is dropped, its refusal marked as made after the service answered
// (api::answered_refusal). The caller keeps the record and reads its plan from it.
#pragma once
#include <expected>
#include <memory>
#include <string_view>

#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kRuntimePrepareRoute = "/v1/desktop/runtime/prepare";
inline constexpr std::string_view kRuntimeRequestTag = "internal:runtime";

std::expected<core::Json, core::ApiError> prepare_runtime_request(const std::shared_ptr<Api>& api,
                                                                  std::string_view request_id,
                                                                  const core::Json& request,
                                                                  const core::CancellationToken& cancel = {});

}  // namespace kovra::app
