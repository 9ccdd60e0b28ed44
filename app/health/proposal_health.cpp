/*
 * Answers the front end's two queries about a cached proposal and runs proposal checks on a pool
 * thread. Both queries read the settings' origin and check the permission before they give out a
 * result. The action query then asks the service for a decision, while the details query turns to
 * the applied table when the live lookup fails. The check runners take their inputs by value and
 * wait for the pool task, so the caller gets a finished result or an error.
 */
#include "app/health/proposal_health.hpp"

#include <memory>
#include <utility>

#include "app/chat/sources/result_permission.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/dispatcher.hpp"
#include "app/plans/cache/plan_files.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// The API lock is held only while the origin is copied, so callers go on to the Plans lock or a
// service request without it.
std::expected<std::string, core::ApiError> current_origin(Api& api) {
  auto locked = KOVRA_TRY(lock_api(api));
  return locked->settings.origin;
}

// The check target and currentFilesRechecked are constants because the receipt is a stored one:
// nothing here runs the check again.
core::Json health_details(const runtime::HealthCheck& receipt, bool apply_succeeded) {
  return core::Json{{"receipt", runtime::serialize_health_check(receipt)},
                    {"applySucceeded", apply_succeeded},
                    {"checkTarget", kCheckTargetTemporaryCopy},
                    {"currentFilesRechecked", false}};
}

// The applied column: the record of a proposal applied within the last 600 s, its result permission
// checked for the open Project Space under the Plans lock (Plans before Projects, as Apply does).
std::expected<core::Json, core::ApiError> applied_health_details(Projects& projects, Plans& plans,
                                                                 const std::string& proposal_id,
                                                                 const std::string& origin) {
  // Held until the function returns, because `applied` below is a reference into this table.
  auto tables = plans.lock();
  if (!tables) return std::unexpected(plan_invalid(kProposalCacheNotReady));
  // Pruning comes before the lookup, so an entry whose time has run out is reported just like an
  // unknown id.
  prune_expired_proposals(**tables, plans.clock().now());
  auto it = (*tables)->applied.find(proposal_id);
  if (it == (*tables)->applied.end()) return std::unexpected(plan_invalid(kHealthDetailsExpired));
  const AppliedProposal& applied = it->second;
  // Without a source context the permission cannot be checked, so the result is withheld with the
  // same error as an expired one.
  if (!applied.source_context) return std::unexpected(plan_invalid(kHealthDetailsExpired));
  const core::Json binding{{"project_id", applied.project_id}};
  KOVRA_TRY_VOID(check_result_permission(*applied.source_context, projects, origin, binding, plans.clock()));
  const runtime::HealthCheck receipt =
      applied.health ? *applied.health : runtime::health_not_checked(std::string(kNoProposalCheckYet));
  return health_details(receipt, applied.apply_succeeded);
}

// The first argument that fails to parse ends the function with its error, so a default of
// ProposalFlags never stands in for a bad argument.
std::expected<ProposalFlags, InvalidArgs> flags_arg(const CommandCall& call) {
  ProposalFlags flags;
  flags.auto_apply = KOVRA_TRY(call.arg<bool>("autoApply"));
  flags.disabled = KOVRA_TRY(call.arg<bool>("disabled"));
  flags.runtime_busy = KOVRA_TRY(call.arg<bool>("runtimeBusy"));
  flags.dirty = KOVRA_TRY(call.arg<bool>("dirty"));
  flags.health_failed = KOVRA_TRY(call.arg<bool>("healthFailed"));
  return flags;
}

}  // namespace

std::expected<runtime::HealthCheck, core::ApiError> run_proposal_health_check(HealthCheckInputs inputs,
                                                                              core::TaskPool& pool) {
  // The shared pointer lets the task be copied without copying the inputs, and lets a lambda that
  // is not mutable still move them out. The task can therefore run only once.
  auto shared = std::make_shared<HealthCheckInputs>(std::move(inputs));
  auto result =
      core::wait_on_pool(pool, [shared] { return run_health_check_with_consent(std::move(*shared)); });
  // The outer result tells only whether the task finished. The check's own error sits inside it
  // and passes through unchanged at the return below.
  if (!result) {
    return std::unexpected(core::ApiError::create("INVALID_INPUT", std::string(kCheckInterrupted),
                                                  std::string(core::kOutcomeNotSent)));
  }
  return std::move(*result);
}

std::expected<runtime::HealthCheck, core::ApiError> recheck_proposal_health(const Proposal& proposal,
                                                                            const PlanRef& plan,
                                                                            HealthCheckInputs further,
                                                                            core::TaskPool& pool) {
  // Tested before the two dereferences below. The project, baseline and files are then taken from
  // the proposal and the plan, so values the caller set for them in `further` are overwritten.
  if (!proposal.source_context)
    return std::unexpected(source_context_error(std::string(kOpenProjectBeforeApply)));
  further.project = KOVRA_TRY(recorded_project_space(*proposal.source_context));
  further.baseline = proposal.source_context->snapshot;
  further.proposal_files = to_writer_files(plan.files);
  return run_proposal_health_check(std::move(further), pool);
}

std::optional<core::Json> clone_proposal_workflow(const Proposal& proposal) { return proposal.workflow; }

std::expected<core::Json, core::ApiError> proposal_action_decision(Api& api, Projects& projects, Plans& plans,
                                                                   const std::string& proposal_id,
                                                                   const ProposalFlags& flags) {
  // A copy of the proposal, so the later steps do not read from the table while the service is
  // being asked.
  const Proposal proposal = KOVRA_TRY(get_live_proposal(plans, proposal_id));
  const std::string origin = KOVRA_TRY(current_origin(api));
  // Comes before the service request, so a proposal that fails the permission check has no
  // observations sent.
  KOVRA_TRY_VOID(check_plan_permission(proposal, projects, origin, plans.clock()));
  const runtime::ProjectSpace target = KOVRA_TRY(recorded_project_space(*proposal.source_context));
  const ConnectedClient connected = KOVRA_TRY(connected_client(api));
  const std::optional<core::Json> workflow = clone_proposal_workflow(proposal);
  // The workflow member is present in both cases, as null when the proposal has none.
  const core::Json observations{
      {"proposal_id", proposal_id},          {"workflow", workflow ? *workflow : core::Json(nullptr)},
      {"auto_apply", flags.auto_apply},      {"disabled", flags.disabled},
      {"runtime_busy", flags.runtime_busy},  {"dirty", flags.dirty},
      {"health_failed", flags.health_failed}};
  core::Json record = KOVRA_TRY(decide_authority(connected, target.id, "proposal", observations));
  auto bound = record.find("proposal_id");
  // The answer must name the proposal that was asked about. For "p1", a record that names "p2",
  // holds a number or lacks the member is refused, so a decision cannot reach the wrong proposal.
  if (bound == record.end() || !bound->is_string() || bound->get<std::string>() != proposal_id) {
    return std::unexpected(core::ApiError::create("INVALID_INPUT", std::string(kProposalActionBinding),
                                                  std::string(core::kOutcomeNotSent)));
  }
  return record;
}

std::expected<core::Json, core::ApiError> proposal_health_details(Api& api, Projects& projects, Plans& plans,
                                                                  const std::string& proposal_id) {
  const std::string origin = KOVRA_TRY(current_origin(api));
  auto live = get_live_proposal(plans, proposal_id);
  // Every failure of the live lookup leads here, not just an unknown id, and the caller then sees
  // the applied path's error instead of the lookup's.
  if (!live) return applied_health_details(projects, plans, proposal_id, origin);
  KOVRA_TRY_VOID(check_plan_permission(*live, projects, origin, plans.clock()));
  // A missing result is not an error: the receipt then says that the proposal has not been checked
  // yet.
  const runtime::HealthCheck receipt =
      live->health ? *live->health : runtime::health_not_checked(std::string(kNoProposalCheckYet));
  return health_details(receipt, false);
}

// Both handlers parse their arguments before they look for the API state, so a bad argument is
// reported first even while the API is not ready.
void register_health_commands(Dispatcher& dispatcher) {
  dispatcher.add("proposal_action_decision", [](CommandCall& call) -> CommandResult {
    AppStates& states = call.states();
    const std::string proposal_id = KOVRA_TRY(call.arg<std::string>("proposalId"));
    const ProposalFlags flags = KOVRA_TRY(flags_arg(call));
    if (!states.api) return std::unexpected(CommandError(invalid_input_from_text(std::string(kApiNotReady))));
    auto record = proposal_action_decision(*states.api, *states.projects, *states.plans, proposal_id, flags);
    if (!record) return std::unexpected(CommandError(std::move(record.error())));
    return core::to_ordered(*record);
  });
  dispatcher.add("proposal_health_details", [](CommandCall& call) -> CommandResult {
    AppStates& states = call.states();
    const std::string proposal_id = KOVRA_TRY(call.arg<std::string>("proposalId"));
    if (!states.api) return std::unexpected(CommandError(invalid_input_from_text(std::string(kApiNotReady))));
    auto details = proposal_health_details(*states.api, *states.projects, *states.plans, proposal_id);
    if (!details) return std::unexpected(CommandError(std::move(details.error())));
    return core::to_ordered(*details);
  });
}

}  // namespace kovra::app
