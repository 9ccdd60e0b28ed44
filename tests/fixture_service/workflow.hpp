// "/v1/desktop/workflow/decide" of the fixture service: answers a decide request with a workflow
// record bound to it (project and issue ids, the hash of the proposed response, the stage and the
// workflow id, a new one on the first request), carrying the scripted command and recipe.
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kWorkflowDecideRoute = "/v1/desktop/workflow/decide";
inline constexpr std::string_view kFixtureWorkflowId = "3d813cbb-47fb-32ba-91df-831e1593ac29";

struct WorkflowScript {
  // Laid over the bound record (for example {"command": "CHECK", "recipe": ...}); null removes a member.
  nlohmann::json record = {{"command", "COMPLETE"}};
};

FixtureService::Handler workflow_decide(WorkflowScript script);

}  // namespace kovra::fixture
