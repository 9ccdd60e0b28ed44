// The checks a cached proposal passes before it becomes a plan, is decided on or is
// applied: the service's workflow record is bound to this very proposal, the service approved Apply
// after the health result and the project files have not changed since that check, the proposal is
// still live and its result permission holds for the open Project Space, and a repair round's answer
// may replace the proposal. Only check_proposal_workflow takes the Plans lock; the others work on
// the caller's copy of a proposal (from get_live_proposal or take_plan_for_apply).
//
// Every failure is an ApiError "APPLY_PLAN_INVALID", outcome "not_sent", unless said otherwise.
//
// How to call them:
//   Proposal p = KOVRA_TRY(get_live_proposal(plans, proposal_id));
//   KOVRA_TRY_VOID(check_plan_permission(p, projects, admission.settings.origin, plans.clock()));
//   KOVRA_TRY_VOID(require_server_apply_approval(p));   // blocks: may scan the Project Space
// The "workspace id" of a permission is the connection origin in this code base
// (Settings::origin, as the admitted request carries it): it is what SourceContext::origin records and
// what ensure_same_project_session compares.
#pragma once
#include <cstddef>
#include <expected>
#include <string_view>

#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kServerWorkflowRequired = "SERVER_WORKFLOW_REQUIRED";

inline constexpr std::string_view kProposalExpiredShort = "Proposal หมดอายุ";
inline constexpr std::string_view kWorkflowMismatch = "Server workflow ไม่ตรงข้อเสนอ";
inline constexpr std::string_view kApplyNotApproved = "Server ยังไม่ได้อนุมัติ Apply หลังรับผลตรวจ";
inline constexpr std::string_view kFilesChangedAfterCheck = "ไฟล์เปลี่ยนหลังตรวจข้อเสนอ ผลตรวจเดิมใช้ Apply ไม่ได้";
inline constexpr std::string_view kProposalExpired = "ข้อเสนอหมดอายุ";
inline constexpr std::string_view kOpenFolderBeforePlan = "เปิดโฟลเดอร์ Project Space แล้วส่งคำขอใหม่ก่อนตรวจแผน";
inline constexpr std::string_view kRepairRefused = "Kovra ไม่ยอมรับรอบแก้ไข";
inline constexpr std::string_view kPlanContractIncomplete = "สัญญาแผนจาก Kovra ไม่ครบ";
inline constexpr std::string_view kRepairTooLarge = "รอบแก้ไขเกินขนาด";

inline constexpr std::size_t kMaxIssueIdBytes = 128;
inline constexpr std::size_t kMaxAnswerBytes = 1'500'000;

// "APPLY_PLAN_INVALID" with the message, outcome "not_sent", no status, no body.
core::ApiError plan_invalid(std::string_view message);

// Locks Plans, finds the proposal without pruning (absent or not live: "Proposal หมดอายุ") and runs
// check_workflow_matches_proposal on the cached proposal, so that on success the record is stored.
std::expected<void, core::ApiError> check_proposal_workflow(Plans& plans, std::string_view proposal_id,
                                                            core::Json workflow);

// authority "SERVER_DESKTOP_WORKFLOW", schema_version the integer 1 (1.0 is refused), project_id and
// issue_id equal to the proposal's, proposal_hash equal to sha256_label(answer) (lower-case hex only).
// On success the record becomes proposal.workflow; on any difference "Server workflow ไม่ตรงข้อเสนอ" and
// the proposal keeps its earlier workflow.
std::expected<void, core::ApiError> check_workflow_matches_proposal(Proposal& proposal, core::Json workflow);

// The service approved Apply: workflow.command "COMPLETE" and apply_allowed true, else
// "SERVER_WORKFLOW_REQUIRED" with outcome "not_written". When the proposal's health check recorded
// any source or original hashes, a fresh scan of the context's Project Space must give exactly the
// check's originalHashes ("ไฟล์เปลี่ยนหลังตรวจข้อเสนอ ผลตรวจเดิมใช้ Apply ไม่ได้"); no Project Space target is
// the SOURCE_CONTEXT_INVALID "เปิด Project Space ก่อน Apply", a scan failure its own text. Blocking.
std::expected<void, core::ApiError> require_server_apply_approval(const Proposal& proposal);

// {"project_id": the proposal's project id}: the binding the result-permission and source reads get.
core::Json plan_permission_binding(const Proposal& proposal);

// The proposal is live by its own stored_at and check mark ("ข้อเสนอหมดอายุ"), then the result
// permission of its source context holds for the open Project Space, the origin and a fresh scan
// (check_result_permission, failures unchanged), then the context has a Project Space target
// ("เปิดโฟลเดอร์ Project Space แล้วส่งคำขอใหม่ก่อนตรวจแผน"). Pass the Plans clock. Takes the Projects lock
// for its own run only; blocking (it may scan).
std::expected<void, core::ApiError> check_plan_permission(const Proposal& proposal, Projects& projects,
                                                          std::string_view origin,
                                                          const core::Clock& clock = core::system_clock());

// A repair round's result {server_error (absent or null), issue_id, answer}: a copy of the proposal
// with the new issue id and answer, stored_at = clock.now(), no health, workflow or health preview.
// The caller stores it with replace_repaired_proposal.
std::expected<Proposal, core::ApiError> accept_repair_round(const Proposal& proposal,
                                                            const core::Json& result,
                                                            const core::Clock& clock = core::system_clock());

}  // namespace kovra::app
