#include "tests/fixture_service/workflow.hpp"

#include <string>
#include <utility>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {

FixtureService::Handler workflow_decide(WorkflowScript script) {
  return [script = std::move(script)](const RecordedRequest& request) -> Reply {
    const nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
    if (!sent.is_object()) return Reply::json(400, R"({"error":"bad request"})");
    const nlohmann::json& proposed = sent.contains("proposed_response") ? sent["proposed_response"] : nullptr;
    const nlohmann::json& asked_id = sent.contains("workflow_id") ? sent["workflow_id"] : nullptr;
    nlohmann::json record{
        {"authority", "SERVER_DESKTOP_WORKFLOW"},
        {"schema_version", 1},
        {"project_id",
         sent.contains("request") ? sent["request"].value("project_id", nlohmann::json()) : nullptr},
        {"issue_id", sent.value("issue_id", nlohmann::json())},
        {"proposal_hash",
         sha256_label_of(proposed.is_string() ? proposed.get<std::string>() : std::string())},
        {"stage", sent.value("stage", nlohmann::json())},
        {"workflow_id", asked_id.is_null() ? nlohmann::json(kFixtureWorkflowId) : asked_id}};
    lay_over_members(record, script.record);
    return Reply::json(200, record.dump());
  };
}

}  // namespace kovra::fixture
