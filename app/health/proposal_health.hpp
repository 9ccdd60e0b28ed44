// A proposal's health check run off the async threads, and the two front-end commands about a
// cached proposal: the service's decision on what to do with it (`proposal_action_decision`) and
// the stored result of its health check (`proposal_health_details`).
//
// The check runners keep nothing; the repair round that calls them holds the proposal with
// claim_proposal_check and records results with store_proposal_health. No lock is held across the
// check, a dialog or a service request.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/chat/sources/source_checks.hpp"  // kOpenProjectBeforeApply
#include "app/health/consented_check.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/health/health_check.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kCheckInterrupted = "การตรวจข้อเสนอถูกขัดจังหวะ";
inline constexpr std::string_view kNoProposalCheckYet = "ยังไม่มีผลตรวจข้อเสนอนี้";
inline constexpr std::string_view kHealthDetailsExpired = "ผลตรวจนี้หมดอายุแล้ว";
inline constexpr std::string_view kProposalActionBinding = "Server proposal action binding ไม่ตรง";
inline constexpr std::string_view kCheckTargetTemporaryCopy = "TEMPORARY_COPY";

// Runs run_health_check_with_consent on the pool and waits for it; a check that did not finish
// normally is INVALID_INPUT "การตรวจข้อเสนอถูกขัดจังหวะ", outcome "not_sent".
std::expected<runtime::HealthCheck, core::ApiError> run_proposal_health_check(
    HealthCheckInputs inputs, core::TaskPool& pool = core::task_pool());

// The check of a proposal's plan: the proposal's Project Space record and baseline snapshot, the
// plan's files in the writer's form, and the caller's further inputs (continuation, activity guard,
// stop flag, channel, consent and fixture flags, dialog) taken over unchanged from `further`. A
// proposal without a Project Space is SOURCE_CONTEXT_INVALID "เปิด Project Space ก่อน Apply".
std::expected<runtime::HealthCheck, core::ApiError> recheck_proposal_health(
    const Proposal& proposal, const PlanRef& plan, HealthCheckInputs further,
    core::TaskPool& pool = core::task_pool());

// A copy of the proposal's workflow record, if it has one.
std::optional<core::Json> clone_proposal_workflow(const Proposal& proposal);

// The front end's five flags about a proposal.
struct ProposalFlags {
  bool auto_apply = false;
  bool disabled = false;
  bool runtime_busy = false;
  bool dirty = false;
  bool health_failed = false;
};

// Asks the service (kind "proposal") what to do with a live proposal and hands back its record,
// checked to name this proposal. Changes nothing.
std::expected<core::Json, core::ApiError> proposal_action_decision(Api& api, Projects& projects, Plans& plans,
                                                                   const std::string& proposal_id,
                                                                   const ProposalFlags& flags);

// {"applySucceeded","checkTarget","currentFilesRechecked","receipt"} of a live proposal, or of one
// applied within the last 600 s.
std::expected<core::Json, core::ApiError> proposal_health_details(Api& api, Projects& projects, Plans& plans,
                                                                  const std::string& proposal_id);

// Registers proposal_action_decision and proposal_health_details.
void register_health_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
