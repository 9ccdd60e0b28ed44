// What a health round holds while it runs, shared by its three phases (the first check and verdict,
// the repair stream, the retest), and the steps those phases share. Everything here is dropped when
// the round ends; dropping it also raises the checks' stop flag and releases the proposal's claim.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "api/keys.hpp"
#include "app/activity.hpp"
#include "app/chat/admission/cancel.hpp"
#include "app/health/repair_round.hpp"
#include "app/plans/apply_plan_request.hpp"
#include "app/plans/cache/plans.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "runtime/health/health_check.hpp"

namespace kovra::app {

struct RepairRound {
  explicit RepairRound(const RepairTurn& t, std::string id) : turn(t), proposal_id(std::move(id)) {}
  RepairRound(const RepairRound&) = delete;
  RepairRound& operator=(const RepairRound&) = delete;
  ~RepairRound();

  const RepairTurn& turn;
  std::string proposal_id;
  std::optional<ProposalCheckGuard> claim;
  Proposal proposal;  // the copy the round works on
  api::RequestKeys keys;
  ApplyPlanRequest plan_request;
  PlanRef plan;
  core::Json workflow;                    // the WorkflowRequest, updated in place between stages
  core::Json record;                      // the latest WorkflowRecord
  std::optional<ActivityGuard> activity;  // "ตรวจข้อเสนอ", only after a "CHECK"
  std::optional<CancelWatcher> watcher;   // the checks' stop flag, raised when the turn is cancelled
  runtime::HealthCheck reported;          // the first check as it was sent, before the verdict
};

// A repaired proposal the repair stream produced, with the service's result it came from.
struct RepairedProposal {
  Proposal proposal;
  core::Json result;  // the RepairResult, its finalization ticket taken out
  core::Json usage;   // desktop_repair_usage
};

// One decision: the workflow request as it stands, posted with the Kovra key.
std::expected<core::Json, core::ApiError> decide(const RepairRound& round);

// The consented check of `plan` (the proposal's or the repaired proposal's) with `continuation` as the
// service's steps, the round's activity guard and stop flag, keys redacted from its outputs.
std::expected<runtime::HealthCheck, core::ApiError> check_plan_health(RepairRound& round,
                                                                      const Proposal& proposal,
                                                                      const PlanRef& plan,
                                                                      const core::Json& continuation);

// The check as evidence JSON; "Native facts encode failed" when it cannot be written as JSON text.
std::expected<core::Json, core::ApiError> evidence_json(const runtime::HealthCheck& check);

// The service's verdict into the check: "health_status" and "health_message" texts (else "Server
// health status ไม่ครบ" / "Server health message ไม่ครบ"), testsPassed a non-negative integer or none.
std::expected<void, core::ApiError> take_verdict(runtime::HealthCheck& check, const core::Json& record);

// health_summary_value of the check plus the record's "apply_allowed".
core::Json summary_with_allowed(const runtime::HealthCheck& check, const core::Json& record);

// Part of the round after a "REPAIR" verdict: the repaired proposal to retest, or none when the
// repair ended the round with success (its outcome written into the reply).
std::expected<std::optional<RepairedProposal>, core::ApiError> request_repair(RepairRound& round,
                                                                              core::Json& reply);

// The retest of the repaired proposal and, when the service publishes it, the replacement.
std::expected<void, core::ApiError> retest_repaired_proposal(RepairRound& round, RepairedProposal repaired,
                                                             core::Json& reply);

}  // namespace kovra::app
