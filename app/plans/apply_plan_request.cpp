/*
 * Builds the request that asks the service for a fresh apply plan from a stored proposal. The
 * permission is checked first, then the fields common to both kinds of plan are filled in, and the
 * confirmed intent picks the route. A create request ends there, while a modify request also reads
 * the current originals. The first failing step ends the work with its error, so a caller gets a
 * complete request or none.
 */
#include "app/plans/apply_plan_request.hpp"

#include <map>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

std::unexpected<core::ApiError> source_fail(std::string_view message) {
  return std::unexpected(source_context_error(std::string(message)));
}

// The originals of a modify request, in path order, under the byte limit: the service plans against
// exactly these bytes, and the plan check later holds it to them.
std::expected<std::vector<core::Json>, core::ApiError> read_originals(const Proposal& proposal,
                                                                      Projects& projects,
                                                                      std::string_view origin,
                                                                      const core::CancellationToken& cancel,
                                                                      const core::Clock& clock) {
  const SourceContext& context = *proposal.source_context;
  const core::Json binding = plan_permission_binding(proposal);
  std::map<std::string, std::string> descriptors;
  {
    if (!context.descriptors) return source_fail(kDescriptorsNotReady);
    auto held = context.descriptors->lock();
    if (!held) return source_fail(kDescriptorsNotReady);
    // Copies the table so that its lock is not held during the file reads below.
    descriptors = **held;
  }
  if (descriptors.empty()) return source_fail(kNoSourcesForProposal);
  std::vector<core::Json> originals;
  std::size_t total = 0;
  for (const auto& [path, content_hash] : descriptors) {  // std::map: ascending byte order
    // One failed read gives up the whole request, so a partial set of originals is not returned.
    core::Json read = KOVRA_TRY(read_project_sources(
        origin, context, projects, binding, SourceReadMode::kResultGrant, path, content_hash, cancel, clock));
    // Paths count towards the limit as well as contents: "src/a.py" holding "a = 1\n" adds 8 + 6 =
    // 14 bytes. A total equal to kMaxPlanBytes still passes.
    total += path.size() + member_or_null(read, "content").get_ref<const std::string&>().size();
    if (total > kMaxPlanBytes) return source_fail(kOriginalsTooLarge);
    originals.push_back(std::move(read));
  }
  return originals;
}

}  // namespace

std::expected<ApplyPlanRequest, core::ApiError> request_apply_plan(const Proposal& proposal,
                                                                   Projects& projects,
                                                                   std::string_view origin,
                                                                   const core::CancellationToken& cancel,
                                                                   const core::Clock& clock) {
  // Must stay first: the code below and read_originals dereference source_context without a test
  // of their own.
  KOVRA_TRY_VOID(check_plan_permission(proposal, projects, origin, clock));
  const SourceContext& context = *proposal.source_context;  // check_plan_permission refused none
  ApplyPlanRequest request;
  request.body = core::Json::object();
  request.body["project_id"] = proposal.project_id;
  request.body["issue_id"] = proposal.issue_id;
  request.body["raw_intent_hash"] = member_or_null(proposal.confirmed_intent, "raw_intent_hash");
  request.body["proposed_response"] = proposal.answer;
  // Without a permission the key is left out altogether, not sent as null.
  if (context.result_permission)
    request.body["_native_finalization_receipt"] = context.result_permission->ticket;
  if (is_create_intent(proposal.confirmed_intent)) {
    // Emptiness is judged by the manifest in the proposal's snapshot, not by a new look at the
    // disk. On this path original_files stays empty and the body has no such key.
    if (!context.snapshot.manifest.empty()) return std::unexpected(plan_invalid(kCreateNeedsEmptyProject));
    request.route = std::string(kCreatePlanRoute);
    return request;
  }
  request.original_files = KOVRA_TRY(read_originals(proposal, projects, origin, cancel, clock));
  // The body gets a copy; the vector stays in the request so that the caller can compare the
  // returned plan with the same originals.
  request.body["original_files"] = core::Json(request.original_files);
  request.route = std::string(kModifyPlanRoute);
  return request;
}

}  // namespace kovra::app
