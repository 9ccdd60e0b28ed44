/*
 * Turns a stored proposal into a plan the caller can show, as JSON. prepare_mutation_plan looks up
 * the proposal and registers the request; prepare_admitted then answers from a health preview or
 * asks the service for an apply plan; finish checks, stores and serializes that answer. Each step
 * can refuse and ends the run there, so the order of the steps decides which error is reported.
 * Permission is tested before and after the exchange, because the proposal may expire or change
 * meanwhile.
 */
#include "app/plans/prepare_plan.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/plans/apply_plan_request.hpp"
#include "app/plans/cache/plan_files.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/result.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::app {
namespace {

core::OrderedJson serialize_files_field(const std::vector<PlanFile>& files) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const PlanFile& file : files) {
    core::OrderedJson object = core::OrderedJson::object();
    object["path"] = file.path;
    object["original"] = file.original;
    object["content"] = file.content;
    // The key is always written: null marks a file with no original, as in a create plan.
    object["originalHash"] =
        file.original_hash ? core::OrderedJson(*file.original_hash) : core::OrderedJson(nullptr);
    object["contentHash"] = file.content_hash;
    out.push_back(std::move(object));
  }
  return out;
}

// After the exchange, which may have taken long, the proposal must still be live and permitted; only
// then is the plan checked, stored and serialized.
std::expected<core::OrderedJson, core::ApiError> finish(const PrepareStates& states, const Proposal& proposal,
                                                        std::string_view proposal_id, std::string_view origin,
                                                        const core::Json& answer,
                                                        const std::vector<core::Json>& originals) {
  // Called only for its refusal; the work goes on with the copy taken before the exchange.
  KOVRA_TRY(get_live_proposal(states.plans, proposal_id));
  KOVRA_TRY_VOID(check_plan_permission(proposal, states.projects, origin, states.plans.clock()));
  PlanRef checked = KOVRA_TRY(check_apply_engine_plan(proposal, proposal_id, answer, originals));
  // The store runs validate_plan_files as its own test of the files. What it returns is
  // serialized, not the checked plan, which was moved away.
  const PlanRef stored =
      KOVRA_TRY(store_prepared_plan(states.plans, std::move(checked), validate_plan_files));
  return serialize_plan_ref(stored);
}

}  // namespace

std::optional<PlanRef> completed_health_preview(const Proposal& proposal) {
  if (!proposal.workflow || !proposal.health_preview) return std::nullopt;
  const core::Json command = member_or_null(*proposal.workflow, "command");
  if (!command.is_string()) return std::nullopt;
  const std::string& text = command.get_ref<const std::string&>();
  // Only a literal false counts. COMPLETE without apply_allowed compares null with false, so no
  // preview is returned and the ordinary route follows.
  const bool refused =
      text == "COMPLETE" && member_or_null(*proposal.workflow, "apply_allowed") == core::Json(false);
  if (!refused && text != "REPAIR") return std::nullopt;
  return proposal.health_preview;
}

core::OrderedJson serialize_plan_ref(const PlanRef& plan) {
  core::OrderedJson out = core::OrderedJson::object();
  out["planId"] = plan.plan_id;
  out["proposalId"] = plan.proposal_id;
  out["projectId"] = plan.project_id;
  out["issueId"] = plan.issue_id;
  out["operation"] = plan.operation;
  out["manifestHash"] = plan.manifest_hash;
  out["files"] = serialize_files_field(plan.files);
  out["writable"] = plan.writable;
  return out;
}

std::expected<void, std::string> validate_plan_files(const std::vector<PlanFile>& files) {
  // Puts the files through the writer's own rules and keeps just the message of a refusal.
  auto checked = runtime::validate_apply_plan(to_writer_files(files));
  if (!checked) return std::unexpected(std::move(checked.error().message));
  return {};
}

namespace {

// The plan once the request is admitted: the service's apply plan asked for, checked and stored.
std::expected<core::OrderedJson, core::ApiError> prepare_admitted(const PrepareStates& states,
                                                                  const RequestAdmission& admission,
                                                                  const Proposal& proposal,
                                                                  std::string_view proposal_id) {
  const std::string& origin = admission.settings.origin;
  const core::Clock& clock = states.plans.clock();
  KOVRA_TRY_VOID(check_plan_permission(proposal, states.projects, origin, clock));
  if (std::optional<PlanRef> preview = completed_health_preview(proposal)) {
    // This is a copy, so the proposal keeps its preview. It goes out without passing through the
    // store, hence with no plan id and not writable.
    preview->plan_id.clear();
    preview->writable = false;
    return serialize_plan_ref(*preview);
  }
  // Placed after the preview branch: a preview is answered without this approval, but no request
  // reaches the service without it.
  KOVRA_TRY_VOID(require_server_apply_approval(proposal));
  const ApplyPlanRequest request =
      KOVRA_TRY(request_apply_plan(proposal, states.projects, origin, admission.cancel, clock));
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  const core::Json answer =
      KOVRA_TRY(api::exchange_json(admission.client, request.route, request.body, keys, admission.cancel));
  // A cancel that arrives as the answer does must still stop here, before finish stores a plan.
  if (admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  return finish(states, proposal, proposal_id, origin, answer, request.original_files);
}

}  // namespace

std::expected<core::OrderedJson, core::ApiError> prepare_mutation_plan(const PrepareStates& states,
                                                                       std::string_view request_id,
                                                                       std::string_view proposal_id) {
  // A copy, because the exchange can outlast the stored proposal; finish looks the id up again for
  // that reason.
  const Proposal proposal = KOVRA_TRY(get_live_proposal(states.plans, proposal_id));
  // Held to the end of the function: prepare_admitted uses its settings, client and cancel by
  // reference, and the refusal below needs the client.
  const RequestAdmission admission =
      KOVRA_TRY(register_api_request(states.api, request_id, kPreparePlanTag, core::Json::object()));
  // A plan the desktop refuses after the service answered (a binding that does not match) keeps
  // its outcome, and says that the service answered.
  auto prepared = prepare_admitted(states, admission, proposal, proposal_id);
  if (!prepared) return std::unexpected(api::answered_refusal(admission.client, std::move(prepared.error())));
  return prepared;
}

}  // namespace kovra::app
