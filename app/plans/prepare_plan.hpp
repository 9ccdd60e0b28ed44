// `prepare_mutation_plan`, the command with which the page turns a live proposal into a
// plan it shows in the Diff and may then apply. It re-checks the proposal, its result permission and
// the service's approval, asks the service for its apply plan (apply_plan_request.hpp), checks the
// answer (plan_checks.hpp) and stores it as a writable plan under a fresh plan id. A proposal whose
// workflow says COMPLETE with apply_allowed false answers with its read-only health preview instead,
// without asking the service. It writes no file and takes no Activity slot; it blocks (scans, reads,
// the exchange), so it runs on a pool task. The admitted request ("internal:prepare-plan") is held
// from its admission to its answer and can be cancelled with cancel_api_request. A refusal of the
// service's answer (a plan bound to another proposal) keeps the outcome "not_sent" of its check and
// says in its body that the service answered (api::answered_refusal).
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "app/api/api.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kPreparePlanTag = "internal:prepare-plan";

struct PrepareStates {
  std::shared_ptr<Api> api;
  Projects& projects;
  Plans& plans;
};

// The proposal's health preview when its workflow says COMPLETE with apply_allowed false, or when the
// round ended on a "REPAIR" verdict (its check failed and no repaired proposal replaced it): such a
// proposal may be looked at as a read-only diff, never applied.
std::optional<PlanRef> completed_health_preview(const Proposal& proposal);

// {planId, proposalId, projectId, issueId, operation, manifestHash, files, writable}; each file
// {path, original, content, originalHash (null in a create plan), contentHash}. Retention is not sent.
core::OrderedJson serialize_plan_ref(const PlanRef& plan);

// The plan store's validator: the project writer's apply-plan checks over the plan's files.
std::expected<void, std::string> validate_plan_files(const std::vector<PlanFile>& files);

std::expected<core::OrderedJson, core::ApiError> prepare_mutation_plan(const PrepareStates& states,
                                                                       std::string_view request_id,
                                                                       std::string_view proposal_id);

}  // namespace kovra::app
