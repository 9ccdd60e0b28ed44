#include "app/plans/apply_command.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/retained_drafts.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/plans/apply_plan_request.hpp"
#include "app/plans/memory_views.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/plan_identity.hpp"
#include "app/plans/proposal_checks.hpp"
#include "app/plans/source_check.hpp"
#include "core/result.hpp"
#include "runtime/memory/applied_changes.hpp"
#include "runtime/memory/retention_checks.hpp"

namespace kovra::app {
namespace {

core::ApiError failure(std::string_view code, std::string_view message, const char* outcome) {
  return core::ApiError::create(std::string(code), std::string(message), outcome);
}

// A message that cannot be sent is dropped; the command goes on.
void progress(const platform::shell::Channel& channel, std::string_view stage, std::string_view message) {
  core::OrderedJson event = core::OrderedJson::object();
  event["stage"] = std::string(stage);
  event["message"] = std::string(message);
  (void)channel.send(event);
}

std::expected<runtime::ProjectSpace, core::ApiError> scan_target_of(const Proposal& proposal) {
  if (!proposal.source_context || !proposal.source_context->project_space) {
    return std::unexpected(source_context_error(std::string(kOpenProjectBeforeApply)));
  }
  return *proposal.source_context->project_space;
}

std::expected<void, core::ApiError> recheck(const ApplyStates& states, const Proposal& proposal,
                                            std::string_view origin) {
  KOVRA_TRY_VOID(require_server_apply_approval(proposal));
  KOVRA_TRY_VOID(check_plan_permission(proposal, *states.projects, origin, states.plans->clock()));
  return {};
}

core::Json incomplete_source_check(std::string_view message) {
  return core::Json{{"command", "SOURCE_CHECK_RESULT"},
                    {"status", "INCOMPLETE"},
                    {"diagnostics", core::Json::array()},
                    {"message", std::string(kSourceCheckIncompletePrefix) + std::string(message)},
                    {"provider_attempts", 0},
                    {"build_test_executed", false}};
}

// The Apply after its admission: the service's fresh plan, the write, the source check. The engine
// takes the activity slot over; otherwise the caller keeps it until the admission is gone.
std::expected<ApplyReply, core::ApiError> run_apply(const ApplyStates& states,
                                                    const RequestAdmission& admission,
                                                    ActivityGuard& activity, std::string_view plan_id,
                                                    const platform::shell::Channel& channel) {
  Api& api = *states.api;
  const std::string origin = admission.settings.origin;

  // The plan leaves the table here, whatever happens later.
  auto [proposal, plan] = KOVRA_TRY(take_plan_for_apply(*states.plans, plan_id));
  KOVRA_TRY_VOID(recheck(states, proposal, origin));
  const runtime::ProjectSpace target = KOVRA_TRY(scan_target_of(proposal));

  // Cancelled before the service was asked: nothing sent, nothing written.
  if (admission.cancel.is_cancelled()) {
    ApplyReply cancelled;
    cancelled.memory_status = "NOT_APPLIED";
    cancelled.status = "CANCELLED";
    cancelled.project_id = plan.project_id;
    cancelled.issue_id = plan.issue_id;
    return cancelled;
  }
  progress(channel, "validate", kApplyValidateMessage);

  // The service's fresh plan must be the plan the user inspected.
  const ApplyPlanRequest request = KOVRA_TRY(
      request_apply_plan(proposal, *states.projects, origin, admission.cancel, states.plans->clock()));
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  const core::Json answer =
      KOVRA_TRY(api::exchange_json(admission.client, request.route, request.body, keys, admission.cancel));
  const PlanRef server_plan =
      KOVRA_TRY(check_apply_engine_plan(proposal, plan.proposal_id, answer, request.original_files));
  if (!plan_identity_equal(plan, server_plan)) {
    return std::unexpected(failure("APPLY_PLAN_CHANGED", kApplyPlanChanged, core::kOutcomeNotWritten));
  }
  KOVRA_TRY_VOID(recheck(states, proposal, origin));
  if (!retention_equal(plan, server_plan)) {
    return std::unexpected(
        failure("APPLY_RETENTION_CHANGED", kApplyRetentionChanged, core::kOutcomeNotWritten));
  }

  // The memory record, prepared before anything is written.
  std::optional<std::vector<runtime::memory::Retention>> prepared;
  if (api.local_store_root) {
    const auto views = memory_file_views(server_plan);
    auto checked = runtime::memory::check_server_retention(*api.local_store_root, server_plan.project_id,
                                                           server_plan.retention, views, admission.cancel);
    if (!checked) {
      return std::unexpected(memory_prepare_failed_error(checked.error()));
    }
    prepared = std::move(*checked);
  }
  progress(channel, "write", kApplyWriteMessage);

  // The retained draft: in memory for the source check, on disk for the user.
  auto draft = validate_retained_draft(server_plan.project_id, server_plan.issue_id, server_plan.files);
  if (!draft) return std::unexpected(failure("INVALID_INPUT", draft.error(), core::kOutcomeNotSent));
  const DraftStorage storage = save_retained_draft(*draft, api.settings_path);

  // The engine on the blocking pool; from here on the task frees the activity slot.
  ApplyJob job;
  job.proposal = proposal;
  job.plan = plan;
  job.target = target;
  job.activity = std::move(activity);
  job.plans = states.plans;
  job.projects = states.projects;
  job.runs = states.runs;
  job.cancel = admission.cancel;
  std::optional<std::expected<ApplyReply, core::ApiError>> engine;
  try {
    engine =
        states.pool.submit([job = std::move(job)]() mutable { return run_apply_job(std::move(job)); }).get();
  } catch (...) {
    engine.reset();
  }
  if (!engine) return std::unexpected(failure("APPLY_INTERRUPTED", kApplyInterrupted, core::kOutcomeUnknown));
  if (!*engine) return std::unexpected(std::move(engine->error()));
  ApplyReply reply = std::move(**engine);

  // The count of files written and the applied change in the memory store.
  api.applied_writes.fetch_add(reply.files.size());
  if (prepared && api.local_store_root) {
    auto recorded =
        runtime::memory::record_applied_change(*api.local_store_root, reply.project_id, reply.issue_id,
                                               std::move(*prepared), core::CancellationToken());
    if (recorded) {
      reply.memory_status = "SAVED";
    } else {
      reply.memory_status = "FAILED";
      reply.memory_error = recorded.error();
    }
  }
  progress(channel, "source_check", kApplySourceCheckMessage);

  // The source check of the saved files with the retained draft; its failure is a record.
  // The check is a request of this press, after the service answered the apply plan.
  auto checked = request_source_check(api, target, &*draft);
  core::Json record =
      checked
          ? std::move(*checked)
          : incomplete_source_check(api::press_error(admission.client, std::move(checked.error())).message);
  record["draft_storage"] = core::to_sorted(serialize_draft_storage(storage));
  const auto status = record.find("status");
  const std::string status_text =
      status != record.end() && status->is_string() ? status->get<std::string>() : "INCOMPLETE";
  const auto hash = record.find("native_snapshot_hash");
  if (hash != record.end() && hash->is_string()) {
    (void)push_runtime_observation(*states.runs, target.id, status_text, hash->get<std::string>());
  } else {
    (void)record_source_observation(
        *states.runs, target.id, "INCOMPLETE",
        [&target]() -> std::expected<std::vector<runtime::FileHash>, std::string> {
          auto scan = runtime::scan_project_space(target);
          if (!scan) return std::unexpected(std::move(scan.error()));
          return std::move(scan->manifest);
        });
  }
  reply.source_check = std::move(record);
  return reply;
}

}  // namespace

std::expected<ApplyReply, core::ApiError> apply_mutation_plan(const ApplyStates& states,
                                                              std::string_view request_id,
                                                              std::string_view plan_id,
                                                              const platform::shell::Channel& channel) {
  // The activity slot, then the exclusive admission.
  auto activity = begin_activity(states.activity, kActivityApply);
  if (!activity) return std::unexpected(failure("INVALID_INPUT", activity.error(), core::kOutcomeNotSent));
  if (!states.api) return std::unexpected(failure("INVALID_INPUT", kApiNotReady, core::kOutcomeNotSent));
  const RequestAdmission admission =
      KOVRA_TRY(register_api_request(states.api, request_id, kApplyRoute, core::Json::object()));
  // The apply plan and the source check are two requests: the press's error says how far they got,
  // and a refusal of what the service answered says that it answered.
  auto reply = run_apply(states, admission, *activity, plan_id, channel);
  if (!reply) {
    return std::unexpected(api::press_error(
        admission.client, api::answered_refusal(admission.client, std::move(reply.error()))));
  }
  return reply;
}

}  // namespace kovra::app
