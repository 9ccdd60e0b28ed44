/*
 * Compares a cached proposal with the records that would move it towards Apply, and returns at the
 * first difference. State passes between the checks through the proposal itself: binding a
 * workflow record writes proposal.workflow, and the approval check later reads it, so binding has
 * to come first. A repair round clears that record along with the health result, so a repaired
 * proposal needs a new binding before approval can succeed.
 */
#include "app/plans/proposal_checks.hpp"

#include <string>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/workflow_records.hpp"
#include "app/chat/sources/result_permission.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/sources.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "runtime/health/health_check.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {
namespace {

using core::is_text;

// The type is tested before the value because the JSON library's own equality would take 1.0 for
// 1. The sign test guards the cast: -1 cast to unsigned long long is 18446744073709551615 and
// could equal a real unsigned value.
bool is_integer(const core::Json& value, long long expected) {
  if (value.is_number_unsigned())
    return expected >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(expected);
  // Unsigned values have already returned above, so only signed integers are compared here; a
  // float, text or null gives false.
  return value.is_number_integer() && value.get<long long>() == expected;
}

std::unexpected<core::ApiError> refused_plan(std::string_view message) {
  return std::unexpected(plan_invalid(message));
}

// Non-empty text or nothing.
const std::string* text_if_non_empty(const core::Json& value) {
  // The returned pointer points into value, so the caller must keep that JSON alive and unchanged
  // while using the text.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return nullptr;
  return &value.get_ref<const std::string&>();
}

}  // namespace

core::ApiError plan_invalid(std::string_view message) {
  return core::ApiError::create(std::string(kPlanErrorCode), std::string(message), core::kOutcomeNotSent);
}

std::expected<void, core::ApiError> check_proposal_workflow(Plans& plans, std::string_view proposal_id,
                                                            core::Json workflow) {
  // Held until the return, because the matching record is written into the cached proposal itself
  // and not into a copy.
  auto tables = plans.lock();
  if (!tables) return refused_plan(kProposalCacheNotReady);
  const core::Instant now = plans.clock().now();
  auto it = (*tables)->proposals.find(std::string(proposal_id));
  if (it == (*tables)->proposals.end() || !is_live(it->second, now)) return refused_plan(kProposalExpiredShort);
  return check_workflow_matches_proposal(it->second, std::move(workflow));
}

std::expected<void, core::ApiError> check_workflow_matches_proposal(Proposal& proposal, core::Json workflow) {
  // An absent member reads as null and so fails its comparison. The hash is recomputed from the
  // current answer, which means a record made for the answer before a repair round no longer
  // matches. Everything is compared before the move below, so a mismatch leaves the proposal
  // untouched.
  const bool matches =
      is_text(member_or_null(workflow, "authority"), kWorkflowAuthority) &&
      is_integer(member_or_null(workflow, "schema_version"), 1) &&
      is_text(member_or_null(workflow, "project_id"), proposal.project_id) &&
      is_text(member_or_null(workflow, "issue_id"), proposal.issue_id) &&
      is_text(member_or_null(workflow, "proposal_hash"), core::sha256_label(proposal.answer));
  if (!matches) return refused_plan(kWorkflowMismatch);
  proposal.workflow = std::move(workflow);
  return {};
}

std::expected<void, core::ApiError> require_server_apply_approval(const Proposal& proposal) {
  // Comparing with a JSON true also compares the type: the text "true" and the number 1 do not
  // approve.
  const bool approved = proposal.workflow &&
                        is_text(member_or_null(*proposal.workflow, "command"), "COMPLETE") &&
                        member_or_null(*proposal.workflow, "apply_allowed") == core::Json(true);
  if (!approved) {
    return std::unexpected(core::ApiError::create(std::string(kServerWorkflowRequired),
                                                  std::string(kApplyNotApproved), core::kOutcomeNotWritten));
  }
  const runtime::HealthCheck* health = proposal.health.get();
  // One filled map is enough to require the scan. With source hashes but no original hashes, the
  // comparison below is against an empty map and succeeds only if the scan finds no files.
  if (health == nullptr || (health->source_hashes.empty() && health->original_hashes.empty())) return {};
  if (!proposal.source_context)
    return std::unexpected(source_context_error(std::string(kOpenProjectBeforeApply)));
  // The project comes from the proposal's own context, not from whatever is open now.
  const runtime::ProjectSpace project = KOVRA_TRY(recorded_project_space(*proposal.source_context));
  auto scan = runtime::scan_project_space(project);
  if (!scan) return refused_plan(scan.error());
  // Whole maps are compared, so an edited, an added and a deleted file each count as a change.
  if (runtime::source_hash_map(*scan) != health->original_hashes) return refused_plan(kFilesChangedAfterCheck);
  return {};
}

core::Json plan_permission_binding(const Proposal& proposal) {
  return core::Json{{"project_id", proposal.project_id}};
}

std::expected<void, core::ApiError> check_plan_permission(const Proposal& proposal, Projects& projects,
                                                          std::string_view origin, const core::Clock& clock) {
  if (!is_live(proposal, clock.now())) return refused_plan(kProposalExpired);
  if (!proposal.source_context) return refused_plan(kOpenFolderBeforePlan);
  const core::Json binding = plan_permission_binding(proposal);
  KOVRA_TRY_VOID(check_result_permission(*proposal.source_context, projects, origin, binding, clock));
  // Tested after the permission, so a permission failure is the one reported when both would
  // refuse.
  if (!proposal.source_context->project_space) return refused_plan(kOpenFolderBeforePlan);
  return {};
}

std::expected<Proposal, core::ApiError> accept_repair_round(const Proposal& proposal,
                                                            const core::Json& result,
                                                            const core::Clock& clock) {
  // Only null or an absent member passes; even false is a refusal.
  if (!member_or_null(result, "server_error").is_null()) return refused_plan(kRepairRefused);
  // Kept as named locals because issue_id and answer_text below point into them.
  const core::Json issue = member_or_null(result, "issue_id");
  const core::Json answer = member_or_null(result, "answer");
  const std::string* issue_id = text_if_non_empty(issue);
  if (issue_id == nullptr) return refused_plan(kPlanContractIncomplete);
  const std::string* answer_text = text_if_non_empty(answer);
  if (answer_text == nullptr) return refused_plan(kPlanContractIncomplete);
  // The limits count bytes and include the limit itself: 128 ASCII letters pass, while 43 Thai
  // letters of three UTF-8 bytes each make 129 and are refused.
  if (issue_id->size() > kMaxIssueIdBytes || answer_text->size() > kMaxAnswerBytes)
    return refused_plan(kRepairTooLarge);
  // The copy carries over the project id, source context and confirmed intent; what is reset below
  // described the old answer.
  Proposal repaired = proposal;
  repaired.issue_id = *issue_id;
  repaired.answer = *answer_text;
  // The lifetime starts again here, and with the check mark cleared below it is this time that
  // keeps the proposal live.
  repaired.stored_at = clock.now();
  repaired.check_in_progress = false;
  repaired.health.reset();
  repaired.workflow.reset();
  repaired.health_preview.reset();
  return repaired;
}

}  // namespace kovra::app
