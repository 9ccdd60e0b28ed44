// The authority decisions ("/v1/desktop/authority/decide") of the full-turn scenario, each derived from
// what the desktop observed: the model and effort a user chose ("generation"), the runtime panel's
// actions ("runtime_ui", run_answers.hpp), the review of a Run's web page ("preview"), and the
// fixture's complete defaults for the saved-source check and a proposal's next action.
#pragma once
#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

// The choice of a generation profile confirmed: "SELECT_GENERATION" with the profile asked for and
// the effort asked for, or, when none was asked for (the chat's Auto mode), the effort the service
// picks for that profile ("high" where the profile offers it, else its first effort); a chosen effort
// marks the settings' generation mode "manual".
nlohmann::json generation_members(const nlohmann::json& observations);

// The next step of a Run's web review: nothing to review while the Run serves no page; else a GET of
// the page, then of the assets it names, then "OPEN" with a passed web check when every answer was a
// complete 2xx, or "REPORT_WEB" with a failed one naming what did not answer.
nlohmann::json preview_members(const nlohmann::json& observations);

// The route's handler: each request's decision by its kind, bound to the request.
FixtureService::Handler scenario_decisions();

}  // namespace kovra::fixture
