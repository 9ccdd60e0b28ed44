// The last phase of a health round: the repaired proposal's apply plan is fetched and checked, the
// service orders its retest ("REPAIRED" must be a "CHECK"), the retest is reported with
// "AFTER_REPAIR_CHECK", and only a "COMPLETE" that tells the desktop to replace the proposal swaps the
// cached proposal for the repaired one and makes the repair result the turn reply. A repair that
// changes the proposal's set of files is not retested, and a retest whose verdict is not a pass is
// not published; both are reported in the reply. Any failure leaves the old proposal as the first
// check left it.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/activity.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/workflow_records.hpp"
#include "app/health/repair_state.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// The checked plan of the repaired proposal (not stored yet: only a passed retest may replace the
// proposal) and the original files its request carried.
struct RepairedPlan {
  PlanRef plan;
  std::vector<core::Json> original_files;
};

std::expected<RepairedPlan, core::ApiError> plan_repaired(RepairRound& round, const RepairedProposal& repaired) {
  const RepairTurn& turn = round.turn;
  ApplyPlanRequest request = KOVRA_TRY(request_apply_plan(repaired.proposal, turn.projects, turn.settings.origin,
                                                          turn.cancel, turn.plans.clock()));
  const core::Json answer =
      KOVRA_TRY(api::exchange_json(turn.client, request.route, request.body, round.keys, turn.cancel));
  PlanRef plan = KOVRA_TRY(
      check_apply_engine_plan(repaired.proposal, round.proposal_id, answer, request.original_files));
  return RepairedPlan{std::move(plan), std::move(request.original_files)};
}

// A repair fixes the files of the checked proposal: it may add none (the user reviewed that set of
// files, and the check's consent covered it) and leave none out (the applied result would be a mix
// of the failed proposal and the repair). The outcome as {code, message}, or none when the sets match.
std::optional<std::pair<std::string_view, std::string_view>> repair_scope_difference(const PlanRef& checked,
                                                                                     const PlanRef& repaired) {
  std::set<std::string_view> checked_paths;
  for (const PlanFile& file : checked.files) checked_paths.insert(file.path);
  std::set<std::string_view> repaired_paths;
  for (const PlanFile& file : repaired.files) {
    if (!checked_paths.contains(file.path)) return std::pair(kRepairScopeChangedCode, kRepairScopeChanged);
    repaired_paths.insert(file.path);
  }
  if (repaired_paths.size() < checked_paths.size()) return std::pair(kRepairIncompleteCode, kRepairIncomplete);
  return std::nullopt;
}

// Tells the service the repair is in (stage "REPAIRED", with the originals it was made against) and
// takes its order, which must name a native executor recipe for the retest.
std::expected<void, core::ApiError> ask_repaired(RepairRound& round, const RepairedProposal& repaired,
                                                 const std::vector<core::Json>& original_files) {
  round.workflow["issue_id"] = member_or_null(repaired.result, "issue_id");
  round.workflow["proposed_response"] = member_or_null(repaired.result, "answer");
  round.workflow["original_files"] = core::Json(original_files);
  round.workflow["stage"] = "REPAIRED";
  round.workflow["evidence"] = nullptr;
  round.record = KOVRA_TRY(decide(round));
  KOVRA_TRY_VOID(check_workflow_record(round.workflow, round.record));
  return check_native_executor_recipe(round.record);
}

// After the retest: the retest reported, the service's order to publish, its verdict, and the record
// bound to (and stored on) the repaired proposal. False when the verdict is not a pass: a retest that
// failed or ran no test never replaces the proposal, whatever the service says of publishing it; the
// reply then carries the retest's summary as desktop_repair_check.
std::expected<bool, core::ApiError> report_retest(RepairRound& round, RepairedProposal& repaired,
                                                  runtime::HealthCheck& check, core::Json& reply) {
  round.workflow["stage"] = "AFTER_REPAIR_CHECK";
  round.workflow["evidence"] = KOVRA_TRY(evidence_json(check));
  round.record = KOVRA_TRY(decide(round));
  KOVRA_TRY_VOID(check_workflow_record(round.workflow, round.record));
  const core::Json command = member_or_null(round.record, "command");
  const bool complete = command.is_string() && command.get_ref<const std::string&>() == "COMPLETE";
  const core::Json status = member_or_null(round.record, "health_status");
  if (complete && status.is_string() && status.get_ref<const std::string&>() != "PASSED") {
    KOVRA_TRY_VOID(take_verdict(check, round.record));
    reply["desktop_repair_check"] = summary_with_allowed(check, round.record);
    reply["desktop_repair_error"] = core::Json{{"code", std::string(kRepairNotPassedCode)},
                                               {"message", std::string(kRepairNotPassed)}};
    return false;
  }
  if (!complete || !core::equal(member_or_null(round.record, "replace_proposal"), core::Json(true)))
    return std::unexpected(invalid_input_from_error(std::string(kRepairNotPublished)));
  KOVRA_TRY_VOID(take_verdict(check, round.record));
  KOVRA_TRY_VOID(check_workflow_matches_proposal(repaired.proposal, round.record));
  return true;
}

}  // namespace

std::expected<void, core::ApiError> retest_repaired_proposal(RepairRound& round, RepairedProposal repaired,
                                                             core::Json& reply) {
  const RepairTurn& turn = round.turn;
  RepairedPlan fetched = KOVRA_TRY(plan_repaired(round, repaired));
  if (const auto difference = repair_scope_difference(round.plan, fetched.plan)) {
    reply["desktop_repair_error"] =
        core::Json{{"code", std::string(difference->first)}, {"message", std::string(difference->second)}};
    return {};
  }
  KOVRA_TRY_VOID(ask_repaired(round, repaired, fetched.original_files));
  PlanRef plan = std::move(fetched.plan);
  progress_event(turn.channel, "health_retest");
  runtime::HealthCheck check = KOVRA_TRY(check_plan_health(round, repaired.proposal, plan, round.record));
  if (turn.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  if (!KOVRA_TRY(report_retest(round, repaired, check, reply))) return {};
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
