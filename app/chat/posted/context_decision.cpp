/*
 * Judges two service records against the request they answer, without side effects. The context
 * decision is tied to the project and then route by route to the facts that were offered, so the
 * service can select from them but not add to them. The access check first settles whether source
 * selection is supported and then validates the contract, returning its command for the caller to
 * act on. Either check stops at its first mismatch.
 */
#include "app/chat/posted/context_decision.hpp"

#include <set>

#include "app/chat/admission/chat_errors.hpp"

namespace kovra::app {
namespace {

core::ApiError decision_refusal(std::string_view message) {
  return core::ApiError::create("INVALID_INPUT", std::string(message), core::kOutcomeNotSent);
}

// The whole reply travels in the error, because the service has already answered and the caller
// may still need what it said.
core::ApiError access_refusal(std::string_view code, std::string_view message, const core::Json& reply) {
  core::ApiError error =
      core::ApiError::create(std::string(code), std::string(message), core::kOutcomeResponseReceived);
  error.body = reply;
  return error;
}

}  // namespace

// The whole route object is compared, so a route with one changed or additional member matches no
// fact.
bool matches_descriptor_hint(const std::vector<core::Json>& route_facts, const core::Json& route) {
  return std::ranges::any_of(route_facts, [&route](const core::Json& fact) {
    return core::equal(member_or_null(fact, "hint"), route);
  });
}

std::expected<std::vector<core::Json>, core::ApiError> check_context_decision(
    std::string_view project_id, const std::vector<core::Json>& route_facts, const core::Json& decision) {
  const core::Json id = member_or_null(decision, "project_id");
  if (!core::equal(member_or_null(decision, "authority"), "SERVER_DESKTOP_CONTEXT") ||
      !core::equal(member_or_null(decision, "schema_version"), 1) || !id.is_string() ||
      id.get_ref<const std::string&>() != project_id) {
    return std::unexpected(decision_refusal(kContextDecisionMismatch));
  }
  const core::Json routes = member_or_null(decision, "selected_routes");
  if (!routes.is_array()) return std::unexpected(decision_refusal(kNoSelectedRoutes));
  std::set<std::string> seen;
  // An empty selection passes and gives an empty vector; the service may choose no route.
  for (const core::Json& route : routes) {
    const core::Json route_id = member_or_null(route, "route_id");
    // A route without a text id counts as the empty id. One such route can pass if its hint
    // matches, but a second is refused as a repeat, just as two routes with id "r1" would be.
    if (!seen.insert(route_id.is_string() ? route_id.get<std::string>() : std::string()).second ||
        !matches_descriptor_hint(route_facts, route)) {
      return std::unexpected(decision_refusal(kDescriptorMismatch));
    }
  }
  return std::vector<core::Json>(routes.begin(), routes.end());
}

std::expected<std::string, core::ApiError> check_project_access(const core::Json& request,
                                                                const core::Json& reply) {
  // Support is demanded only when the request itself asked for version 1.
  if (core::equal(member_or_null(request, "source_selection_version"), 1) &&
      !core::equal(member_or_null(reply, "source_selection_version"), 1)) {
    return std::unexpected(
        access_refusal("SOURCE_SELECTION_UNSUPPORTED", kSourceSelectionUnsupported, reply));
  }
  const core::Json access = member_or_null(reply, "project_access");
  const core::Json command = member_or_null(access, "command");
  if (!core::equal(member_or_null(reply, "project_folder_policy_version"), 1) ||
      !core::equal(member_or_null(access, "schema_version"), 1) ||
      !core::equal(member_or_null(access, "authority"), "SERVER_PROJECT_ACCESS") ||
      !core::equal(member_or_null(access, "project_id"), member_or_null(request, "project_id")) ||
      !(core::equal(command, "VERIFY_PROJECT") || core::equal(command, "CHAT_ONLY"))) {
    return std::unexpected(access_refusal("PROJECT_FOLDER_POLICY_MISSING", kFolderPolicyMissing, reply));
  }
  // The comparison above has shown the command to be one of two strings, so this conversion cannot
  // fail.
  return command.get<std::string>();
}

}  // namespace kovra::app
