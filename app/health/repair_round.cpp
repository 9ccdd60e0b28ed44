/*
 * Takes one proposal from its apply plan to a health verdict, asking the service what to do
 * between the steps. A RepairRound carries the state: preview_plan fills the proposal, keys, plan
 * and workflow request, decide posts that request, and the answer lands in round.record, which the
 * next step reads. Each later stage edits the same workflow request instead of building a new one,
 * so the order of calls matters. Results go into the reply as soon as they are known, so a round
 * that fails late still leaves its earlier outcome there, and fold_repair_failure chooses its
 * wording by that.
 */
#include "app/health/repair_round.hpp"

#include <string>
#include <utility>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/workflow_records.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/health/health_summary.hpp"
#include "app/health/proposal_health.hpp"
#include "app/health/repair_command.hpp"
#include "app/health/repair_state.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// The turn request as the workflow sees it: the proposal's source guards as its current files and
// no raw files.
core::Json workflow_copy(const RepairRound& round) {
  core::Json copy = round.turn.turn_request;
  // A proposal without a source context gets an empty array here, which replaces whatever list the
  // turn itself had sent.
  copy["current_files"] = round.proposal.source_context ? source_guards_value(*round.proposal.source_context)
                                                        : core::Json::array();
  copy["raw_files"] = core::Json::array();
  return copy;
}

// Phase A: the proposal held for the round, its apply plan fetched, checked and kept as its preview.
std::expected<void, core::ApiError> preview_plan(RepairRound& round, const core::Json& reply) {
  const RepairTurn& turn = round.turn;
  // The claim comes before the proposal is read, and it lives in the round, so each early return
  // below gives it up through the destructor.
  round.claim.emplace(KOVRA_TRY(claim_proposal_check(turn.plans, round.proposal_id)));
  round.proposal = KOVRA_TRY(get_live_proposal(turn.plans, round.proposal_id));
  round.plan_request = KOVRA_TRY(request_apply_plan(round.proposal, turn.projects, turn.settings.origin,
                                                    turn.cancel, turn.plans.clock()));
  // These keys outlive this exchange: check_plan_health redacts with them and the repair stream
  // sends them, so they must be loaded before either runs.
  round.keys = KOVRA_TRY(load_request_keys(turn.settings, true, turn.fixture));
  const core::Json answer = KOVRA_TRY(api::exchange_json(turn.client, round.plan_request.route,
                                                         round.plan_request.body, round.keys, turn.cancel));
  round.plan = KOVRA_TRY(
      check_apply_engine_plan(round.proposal, round.proposal_id, answer, round.plan_request.original_files));
  KOVRA_TRY_VOID(store_health_preview(turn.plans, round.proposal_id, round.plan));
  // The workflow id and evidence stay null until check_and_report fills them in and moves the
  // stage on; the other members keep these values through that stage. The answer is copied now, so
  // later changes to the reply don't reach the request.
  round.workflow = core::Json{{"request", workflow_copy(round)},
                              {"issue_id", round.plan.issue_id},
                              {"proposed_response", member_or_null(reply, "answer")},
                              {"original_files", core::Json(round.plan_request.original_files)},
                              {"stage", "INITIAL"},
                              {"workflow_id", nullptr},
                              {"evidence", nullptr}};
  return {};
}

// Phase B: the "INITIAL" decision. True when the service ordered a check.
std::expected<bool, core::ApiError> decide_initial(RepairRound& round, core::Json& reply) {
  round.record = KOVRA_TRY(decide(round));
  std::optional<ActivityGuard> guard =
      KOVRA_TRY(check_repair_command(round.workflow, round.record, round.turn.activity));
  KOVRA_TRY_VOID(check_proposal_workflow(round.turn.plans, round.proposal_id, round.record));
  // An empty guard means that no check was ordered. The record's own status and message then
  // become the health shown to the user, and run_health_repair ends with success.
  if (!guard) {
    reply["desktop_memory_policy"] = member_or_null(round.record, "memory_policy");
    reply["desktop_health"] = core::Json{{"status", member_or_null(round.record, "health_status")},
                                         {"message", member_or_null(round.record, "health_message")},
                                         {"apply_allowed", member_or_null(round.record, "apply_allowed")}};
    return false;
  }
  // Both fields must be set before check_plan_health, which copies the activity guard and
  // dereferences the watcher without testing it.
  round.activity = std::move(guard);
  round.watcher.emplace(spawn_cancel_watcher(round.turn.cancel));
  return true;
}

// Phases C and D: the first check, reported with "AFTER_CHECK", and the service's verdict.
std::expected<void, core::ApiError> check_and_report(RepairRound& round, core::Json& reply) {
  const RepairTurn& turn = round.turn;
  runtime::HealthCheck check = KOVRA_TRY(check_plan_health(round, round.proposal, round.plan, round.record));
  // Stored once before the verdict and again after it. Each call gets its own copy, so
  // take_verdict can change the local check without touching the one already stored.
  KOVRA_TRY_VOID(store_proposal_health(turn.plans, round.proposal_id,
                                       std::make_shared<const runtime::HealthCheck>(check)));
  // Written before the second decision on purpose of order: if that decision fails, desktop_health
  // is already non-null, and fold_repair_failure adds an error beside it instead of reporting
  // "NOT_CHECKED".
  reply["desktop_health"] = health_summary_value(check);
  // Must be copied before take_verdict overwrites status, message and test count, because
  // request_repair later compares the service's receipt with the check as it was sent.
  round.reported = check;
  round.workflow["stage"] = "AFTER_CHECK";
  // The id comes from the "INITIAL" record, so it has to be read before the next decide replaces
  // round.record.
  round.workflow["workflow_id"] = member_or_null(round.record, "workflow_id");
  round.workflow["evidence"] = KOVRA_TRY(evidence_json(check));

  round.record = KOVRA_TRY(decide(round));
  KOVRA_TRY_VOID(check_workflow_record(round.workflow, round.record));
  KOVRA_TRY_VOID(check_proposal_workflow(turn.plans, round.proposal_id, round.record));
  KOVRA_TRY_VOID(take_verdict(check, round.record));
  KOVRA_TRY_VOID(store_proposal_health(turn.plans, round.proposal_id,
                                       std::make_shared<const runtime::HealthCheck>(check)));
  reply["desktop_health"] = summary_with_allowed(check, round.record);
  reply["desktop_memory_policy"] = member_or_null(round.record, "memory_policy");
  return {};
}

}  // namespace

// This body runs before the members are destroyed. They then go in reverse order of declaration,
// so the activity guard is dropped before the proposal's claim.
RepairRound::~RepairRound() {
  // The checks have returned by now; the flag stops anything still reading it.
  if (watcher) {
    watcher->cancelled->store(true);
    watcher->registration.reset();
  }
}

std::expected<core::Json, core::ApiError> decide(const RepairRound& round) {
  return decide_workflow(round.turn.client, round.turn.settings, round.turn.fixture, round.workflow,
                         round.turn.cancel);
}

std::expected<runtime::HealthCheck, core::ApiError> check_plan_health(RepairRound& round,
                                                                      const Proposal& proposal,
                                                                      const PlanRef& plan,
                                                                      const core::Json& continuation) {
  HealthCheckInputs inputs;
  inputs.continuation = continuation;
  inputs.activity = round.activity;
  inputs.stop = round.watcher->cancelled;
  inputs.progress = round.turn.channel;
  // Only a JSON true asks for consent; a missing member becomes null and counts as false.
  inputs.requires_user_consent =
      core::equal(member_or_null(continuation, "requires_user_consent"), core::Json(true));
  inputs.dialog_suppressed = round.turn.fixture;
  inputs.ask_consent = round.turn.ask_consent;
  runtime::HealthCheck check = KOVRA_TRY(recheck_proposal_health(proposal, plan, std::move(inputs)));
  // Redaction comes before the check is returned, since callers store it, put it in the reply and
  // send it to the service as evidence.
  redact_health_outputs(check, round.keys.kovra_key.expose(), round.keys.provider_key.expose());
  return check;
}

std::expected<core::Json, core::ApiError> evidence_json(const runtime::HealthCheck& check) {
  core::Json evidence = serialize_health_check(check);
  if (!compact_size(evidence)) return std::unexpected(native_facts_encode_error());
  return evidence;
}

std::expected<void, core::ApiError> take_verdict(runtime::HealthCheck& check, const core::Json& record) {
  // Both texts are tested before anything is assigned, so a failed verdict leaves the check as it
  // was.
  const core::Json status = member_or_null(record, "health_status");
  if (!status.is_string())
    return std::unexpected(invalid_input_from_error(std::string(kHealthStatusIncomplete)));
  const core::Json message = member_or_null(record, "health_message");
  if (!message.is_string())
    return std::unexpected(invalid_input_from_error(std::string(kHealthMessageIncomplete)));
  check.status = status.get<std::string>();
  check.message = message.get<std::string>();
  // Replaces the desktop's own count even when the record has no usable one; the field is then
  // empty.
  check.tests_passed = non_negative_integer(member_or_null(record, "tests_passed"));
  return {};
}

core::Json summary_with_allowed(const runtime::HealthCheck& check, const core::Json& record) {
  core::Json summary = health_summary_value(check);
  // A summary that is not an object is returned without the member.
  if (summary.is_object()) summary["apply_allowed"] = member_or_null(record, "apply_allowed");
  return summary;
}

std::expected<void, core::ApiError> run_health_repair(const RepairTurn& turn, const std::string& proposal_id,
                                                      core::Json& reply) {
  RepairRound round(turn, proposal_id);
  KOVRA_TRY_VOID(preview_plan(round, reply));
  if (!KOVRA_TRY(decide_initial(round, reply))) return {};
  KOVRA_TRY_VOID(check_and_report(round, reply));
  // With "COMPLETE" the verdict is already in the reply, so nothing more is written. Any other
  // command than "REPAIR" is an error, which the caller folds in beside that verdict.
  const core::Json command = member_or_null(round.record, "command");
  if (text_is(command, "COMPLETE")) return {};
  if (!text_is(command, "REPAIR"))
    return std::unexpected(invalid_input_from_error(std::string(kWorkflowCommandUnsupported)));
  std::optional<RepairedProposal> repaired = KOVRA_TRY(request_repair(round, reply));
  // No proposal means request_repair has already written why into the reply, so this still counts
  // as success.
  if (!repaired) return {};
  return retest_repaired_proposal(round, std::move(*repaired), reply);
}

void fold_repair_failure(core::Json& reply, const core::ApiError& error) {
  reply["desktop_memory_policy"] = nullptr;
  // Example: if fetching the plan fails, the reply has no desktop_health yet and gets
  // "NOT_CHECKED"; if the "AFTER_CHECK" decision fails, the first check's summary stays and only
  // desktop_repair_error is added.
  if (!member_or_null(reply, "desktop_health").is_null()) {
    reply["desktop_repair_error"] = core::Json{{"message", error.message}};
  } else {
    reply["desktop_health"] = core::Json{{"status", "NOT_CHECKED"}, {"message", error.message}};
  }
}

}  // namespace kovra::app
