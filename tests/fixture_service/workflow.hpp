// "/v1/desktop/workflow/decide" of the fixture service: answers a decide request with a workflow
// record bound to it (project and issue ids, the hash of the proposed response, the stage and the
// workflow id, a new one on the first request), carrying the scripted command and recipe. A health
// round's stages get records of their own ("INITIAL" "CHECK" with the steps, "AFTER_CHECK" a verdict
// or "REPAIR" with the service's echo of the reported check), and any member can be laid over one
// stage's record to break one binding.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kWorkflowDecideRoute = "/v1/desktop/workflow/decide";
inline constexpr std::string_view kFixtureWorkflowId = "3d813cbb-47fb-32ba-91df-831e1593ac29";

struct WorkflowScript {
  // Laid over the bound record (for example {"command": "CHECK", "recipe": ...}); null removes a member.
  nlohmann::json record = {{"command", "COMPLETE"}};
  // Laid over the record of a request of that stage, after `record`.
  std::map<std::string, nlohmann::json> stages;
  // A "REPAIR" record echoes the evidence it was sent as "repair_evidence" (status "FAILED", then
  // `receipt` laid over it) with "repair_evidence_hash" over its compact sorted text; with
  // `pretty_receipt_hash` the hash is taken over an indented text instead.
  bool echo_repair_evidence = true;
  nlohmann::json receipt = nlohmann::json::object();
  bool pretty_receipt_hash = false;
  // Every record carries the service's memory policy for the proposed answer ("memory_policy" bound to
  // the request's project and the answer's hash, state "PROPOSED"), so the desktop records the turn as
  // one that proposes a change.
  bool remember_answer = false;
};

FixtureService::Handler workflow_decide(WorkflowScript script);

// The order of a consented health check of a Cargo package: build, then test, with the package's own
// cargo and offline; the user is asked first.
nlohmann::json cargo_health_check_order();

struct HealthVerdict {
  std::string status;  // "FAILED", "NO_TESTS" or "PASSED"
  int passed = 0;      // the tests cargo reported as passed
  // The action of the step that did not pass ("build", "test" or "run"); empty unless "FAILED".
  std::string failed_step;
};

// The service's judgement of a health check report: "FAILED" when the build or the test did not
// complete with exit code 0 (the build's failure named first), "NO_TESTS" when no test passed
// (unless `zero_tests_pass`), else "PASSED".
HealthVerdict judge_health_evidence(const nlohmann::json& evidence, bool zero_tests_pass = false);

}  // namespace kovra::fixture
