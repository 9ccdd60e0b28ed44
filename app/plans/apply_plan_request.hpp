// The request with which the desktop asks the service to turn a live proposal into an
// apply plan: the route, the JSON body and the original files the body carries. It sends nothing
// itself; the caller posts `body` to `route` with api::exchange_json (service key only) and hands
// `original_files` to check_apply_engine_plan (plan_checks.hpp).
//
// How to call it (on a pool task; it blocks on the file reads):
//   ApplyPlanRequest request = KOVRA_TRY(request_apply_plan(proposal_copy, projects,
//                                        admission.settings.origin, admission.cancel, plans.clock()));
// The "workspace id" of a permission is the connection origin here (see proposal_checks.hpp).
// The finalization receipt of the turn is the ticket of the context's result permission: the
// service's finalization ticket that the turn accepted (check_desktop_finalization).
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kCreatePlanRoute = "/v1/apply/create-project-plan";
inline constexpr std::string_view kModifyPlanRoute = "/v1/apply/modify-project-plan";

inline constexpr std::string_view kCreateNeedsEmptyProject = "สร้างใหม่ต้องเริ่มจาก Project Space ว่าง";
inline constexpr std::string_view kNoSourcesForProposal = "ไม่มี source ที่ Kovra รับสำหรับข้อเสนอนี้";
inline constexpr std::string_view kOriginalsTooLarge = "ต้นฉบับรวมเกินสัญญา API ไม่มีเนื้อหาถูกตัด";

struct ApplyPlanRequest {
  std::string route;
  core::Json body;
  std::vector<core::Json> original_files;  // {"uri","content"} in byte order of path; empty for create
};

// check_plan_permission, then the body {project_id, issue_id, raw_intent_hash (absent: null),
// proposed_response, [_native_finalization_receipt], [original_files]}. A create proposal needs an
// empty scan in the turn's context; a modify proposal reads every source descriptor's file with
// read_project_sources (result-grant mode, the binding {project_id}) under the 1,500,000-byte limit.
std::expected<ApplyPlanRequest, core::ApiError> request_apply_plan(
    const Proposal& proposal, Projects& projects, std::string_view origin,
    const core::CancellationToken& cancel, const core::Clock& clock = core::system_clock());

}  // namespace kovra::app
