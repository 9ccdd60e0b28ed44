/*
 * Runs a page request through its checks in a fixed order: body shape and size, the receipt of an
 * automatic effort choice, the route scope, and last the registration. The edits needed on the way
 * are made in a copy, and that copy is what gets registered. A small table tells where a route
 * keeps its intent and its receipt; a route without a row skips the receipt step.
 */
#include "app/chat/posted/route_gate.hpp"

#include <algorithm>
#include <string>

#include "api/client.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

struct IntentBinding {
  bool stream;
  std::string_view route;
  std::string_view intent_member;
  bool receipt_in_intent;  // `execution_binding` inside the intent, else `question_first_receipt` at top
};

// Rows are matched on `stream` and `route` together and no pair repeats, so at most one row
// applies to a request.
constexpr std::array<IntentBinding, 4> kIntentBindings = {{
    {false, "/v1/web/execute", "confirmed_intent", true},
    {true, "/v1/chat/completions/stream", "confirmed_intent", true},
    {false, "/v1/intent/confirm-question-command", "pending_intent", false},
    {true, "/v1/intent/answer-question/stream", "pending_intent", false},
}};

using core::text_member;

}  // namespace

bool is_page_route(std::string_view route, bool stream) {
  return api::is_allowed_route(route, stream) &&
         std::ranges::find(kHostOnlyRoutes, route) == kHostOnlyRoutes.end();
}

std::expected<RequestAdmission, core::ApiError> admit_route_request(const std::shared_ptr<Api>& api,
                                                                    Sources& sources,
                                                                    std::string_view request_id,
                                                                    std::string_view route,
                                                                    const core::Json& body, bool stream) {
  if (!body.is_object()) return std::unexpected(invalid_input(std::string(kPayloadInvalidOrTooLarge)));
  // No size at all is reported as bad JSON, not as too large; a body of exactly
  // `kMaxRequestBodyBytes` still passes.
  const std::optional<std::size_t> size = compact_size(body);
  if (!size) return std::unexpected(invalid_input(std::string(kJsonInvalid)));
  if (*size > kMaxRequestBodyBytes)
    return std::unexpected(invalid_input(std::string(kPayloadInvalidOrTooLarge)));

  core::Json working = body;
  for (const IntentBinding& binding : kIntentBindings) {
    if (binding.stream != stream || binding.route != route) continue;
    auto intent = working.find(std::string(binding.intent_member));
    // `break` leaves the loop, not the function: a body without such an intent still goes on to
    // the route check.
    if (intent == working.end() || !intent->is_object()) break;
    auto auto_effort = intent->find("auto_effort");
    if (auto_effort == intent->end() || !auto_effort->is_object()) break;
    const std::string receipt = binding.receipt_in_intent ? text_member(*intent, "execution_binding")
                                                          : text_member(working, "question_first_receipt");
    // This must come before the erases, so that the intent is matched with its provider and model
    // still in it.
    KOVRA_TRY(match_source_receipt(sources, receipt, *intent));
    // The service chose these and the receipt vouches for them; the forbidden-key walk may pass them.
    auto_effort->erase("provider");
    auto_effort->erase("model");
    break;
  }
  if (!is_page_route(route, stream)) return std::unexpected(invalid_input(std::string(kRouteOutOfScope)));
  return register_api_request(api, request_id, route, working);
}

}  // namespace kovra::app
