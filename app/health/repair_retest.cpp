// The last phase of a health round: the repaired proposal's apply plan is fetched and checked, the
// service orders its retest ("REPAIRED" must be a "CHECK"), the retest is reported with
// "AFTER_REPAIR_CHECK", and only a "COMPLETE" that tells the desktop to replace the proposal swaps the
// cached proposal for the repaired one and makes the repair result the turn reply. Any failure leaves
// the old proposal as the first check left it.
#include <memory>
#include <string>
#include <utility>

#include "api/exchange.hpp"
#include "app/activity.hpp"
#include "app/chat/chat_errors.hpp"
#include "app/chat/workflow_records.hpp"
#include "app/health/repair_state.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// Steps 1 to 3: the checked plan of the repaired proposal (not stored yet) and the "REPAIRED" order.
std::expected<PlanRef, core::ApiError> plan_repaired(RepairRound& round, const RepairedProposal& repaired) {
  const RepairTurn& turn = round.turn;
  const ApplyPlanRequest request = KOVRA_TRY(request_apply_plan(
      repaired.proposal, turn.projects, turn.settings.origin, turn.cancel, turn.plans.clock()));
  const core::Json answer =
      KOVRA_TRY(api::exchange_json(turn.client, request.route, request.body, round.keys, turn.cancel));
  PlanRef plan = KOVRA_TRY(
      check_apply_engine_plan(repaired.proposal, round.proposal_id, answer, request.original_files));
  round.workflow["issue_id"] = member_or_null(repaired.result, "issue_id");
  round.workflow["proposed_response"] = member_or_null(repaired.result, "answer");
  round.workflow["original_files"] = core::Json(request.original_files);
  round.workflow["stage"] = "REPAIRED";
  round.workflow["evidence"] = nullptr;
  round.record = KOVRA_TRY(decide(round));
  KOVRA_TRY_VOID(check_workflow_record(round.workflow, round.record));
  KOVRA_TRY_VOID(check_native_executor_recipe(round.record));
  return plan;
}

// Steps 8 to 11: the retest reported, the service's order to publish, its verdict, and the record
// bound to (and stored on) the repaired proposal.
std::expected<void, core::ApiError> report_retest(RepairRound& round, RepairedProposal& repaired,
                                                  runtime::HealthCheck& check) {
  round.workflow["stage"] = "AFTER_REPAIR_CHECK";
  round.workflow["evidence"] = KOVRA_TRY(evidence_json(check));
  round.record = KOVRA_TRY(decide(round));
  KOVRA_TRY_VOID(check_workflow_record(round.workflow, round.record));
  const core::Json command = member_or_null(round.record, "command");
  if (!command.is_string() || command.get_ref<const std::string&>() != "COMPLETE" ||
      !core::equal(member_or_null(round.record, "replace_proposal"), core::Json(true)))
    return std::unexpected(invalid_input_from_error(std::string(kRepairNotPublished)));
  KOVRA_TRY_VOID(take_verdict(check, round.record));
  return check_workflow_matches_proposal(repaired.proposal, round.record);
}

}  // namespace

std::expected<void, core::ApiError> retest_repaired_proposal(RepairRound& round, RepairedProposal repaired,
                                                             core::Json& reply) {
  const RepairTurn& turn = round.turn;
  PlanRef plan = KOVRA_TRY(plan_repaired(round, repaired));
  progress_event(turn.channel, "health_retest");
  runtime::HealthCheck check = KOVRA_TRY(check_plan_health(round, repaired.proposal, plan, round.record));
  if (turn.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  KOVRA_TRY_VOID(report_retest(round, repaired, check));
  core::Json& result = repaired.result;
  result["desktop_memory_policy"] = member_or_null(round.record, "memory_policy");
  KOVRA_TRY_VOID(
      check_plan_permission(repaired.proposal, turn.projects, turn.settings.origin, turn.plans.clock()));
  const std::string new_id =
      KOVRA_TRY(replace_repaired_proposal(turn.plans, round.proposal_id, repaired.proposal));
  plan.proposal_id = new_id;
  KOVRA_TRY_VOID(store_health_preview(turn.plans, new_id, std::move(plan)));
  KOVRA_TRY_VOID(
      store_proposal_health(turn.plans, new_id, std::make_shared<const runtime::HealthCheck>(check)));
  result["desktop_proposal_id"] = new_id;
  result["desktop_health"] = summary_with_allowed(check, round.record);
  result["turn_usage"] = member_or_null(reply, "turn_usage");
  result["desktop_repair_usage"] = std::move(repaired.usage);
  result["desktop_repair_attempted"] = true;
  reply = std::move(result);
  return {};
}

}  // namespace kovra::app
