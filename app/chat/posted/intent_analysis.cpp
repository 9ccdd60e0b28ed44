/*
 * Surrounds an intent analysis with the native side's work. Before sending, the working body gains
 * the project flag, the web catalogue and the source catalogue. After the answer, the web cache is
 * updated from it, and the project access contract decides whether the project snapshot must be
 * verified. The web cache belongs to the shared Api and is touched under its lock; origin, profile
 * and project id together select the part a turn may use.
 */
#include "app/chat/posted/intent_analysis.hpp"

#include <string>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/posted/context_decision.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"
#include "runtime/web/web_cache.hpp"

namespace kovra::app {
namespace {

// Listing, storing and forgetting all build their scope here, so they reach the same entries. A
// project id that is not text becomes the empty string.
runtime::web::WebScope web_scope(const PostedTurn& turn, const core::Json& project_id) {
  return runtime::web::WebScope{turn.admission.settings.origin, turn.admission.settings.profile,
                                project_id.is_string() ? project_id.get<std::string>() : std::string()};
}

}  // namespace

std::expected<void, core::ApiError> add_analysis_members(PostedTurn& turn) {
  turn.working["project_selected"] = turn.context.has_value() && turn.context->project_space.has_value();
  if (core::equal(member_or_null(turn.working, "web_enabled"), true)) {
    const runtime::web::WebScope scope = web_scope(turn, member_or_null(turn.working, "project_id"));
    // The lock lives to the end of this block, so it is not held while the source catalogue is
    // built.
    ApiLock inner = KOVRA_TRY(lock_api(*turn.states.api));
    turn.working["web_catalogue"] = runtime::web::list_web_cache(inner->web, scope, turn.states.clock.now());
  }
  turn.working["source_selection_version"] = 1;
  core::Json catalogue = core::Json::array();
  if (turn.context) catalogue = KOVRA_TRY(build_code_free_catalogue(*turn.context));
  // A null catalogue is sent as an empty array, so the member is an array with or without a
  // project.
  turn.working["source_catalogue"] = catalogue.is_null() ? core::Json::array() : std::move(catalogue);
  return {};
}

std::expected<void, core::ApiError> check_analysis_answer(PostedTurn& turn, const OutgoingRequest& outgoing,
                                                          std::expected<core::Json, core::ApiError>& reply) {
  const core::Json project_id = member_or_null(outgoing.body, "project_id");
  if (reply) {
    // Tested before the draft is stored, so an answer with unsupported web tools leaves the cache
    // as it was.
    if (core::equal(member_or_null(outgoing.body, "web_enabled"), true) &&
        !core::equal(member_or_null(*reply, "web_tools_version"), 3)) {
      core::ApiError error = core::ApiError::create(
          "WEB_TOOLS_UNSUPPORTED", std::string(kWebToolsUnsupported), core::kOutcomeResponseReceived);
      error.body = *reply;
      return std::unexpected(std::move(error));
    }
    ApiLock inner = KOVRA_TRY(lock_api(*turn.states.api));
    runtime::web::store_web_draft(inner->web, web_scope(turn, project_id), *reply, turn.states.clock.now());
    return {};
  }
  // A failed analysis can still carry an order to clear the cache. Success here means the error
  // was handled, not that the analysis succeeded: `reply` keeps its error for the caller.
  if (!reply.error().body) return {};
  const core::Json command = member_or_null(*reply.error().body, "web_cache_command");
  // The order must name the project of this request; one for another project is ignored.
  if (core::equal(member_or_null(command, "authority"), "SERVER_WEB_CACHE_CONTROL") &&
      core::equal(member_or_null(command, "command"), "CLEAR_PROJECT_WEB_CACHE") &&
      core::equal(member_or_null(command, "project_id"), project_id)) {
    ApiLock inner = KOVRA_TRY(lock_api(*turn.states.api));
    runtime::web::forget_web_scope(inner->web, web_scope(turn, project_id));
  }
  return {};
}

std::expected<void, core::ApiError> check_analysis_project_access(PostedTurn& turn,
                                                                  const OutgoingRequest& outgoing,
                                                                  const core::Json& answer) {
  const std::string command = KOVRA_TRY(check_project_access(outgoing.body, answer));
  // "CHAT_ONLY" ends here, before any scan of the project.
  if (command != "VERIFY_PROJECT") return {};
  turn.progress("source_scan");
  const core::Instant started = turn.states.clock.now();
  if (auto verified = verify_project_snapshot(*turn.context); !verified) {
    core::ApiError error = std::move(verified.error());
    // The service has already answered, so the outcome of the local verification error is replaced
    // and the answer is attached.
    error.outcome = core::kOutcomeResponseReceived;
    error.body = answer;
    return std::unexpected(std::move(error));
  }
  turn.progress("source_ready", turn.ms_since(started), turn.context->snapshot.manifest.size());
  return {};
}

}  // namespace kovra::app
