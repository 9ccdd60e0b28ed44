// One project-test workflow against the fixture service: the first decide request, the record
// bound to it, the executor recipe, and the second request of the same workflow.
#include <gtest/gtest.h>

#include <memory>

#include "app/chat/records/workflow_records.hpp"
#include "tests/fixture_service/workflow.hpp"

namespace kovra::app {
namespace {

using core::Json;

TEST(WorkflowDecide, TwoStagesOfOneWorkflowAreBoundToTheirRequests) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start().has_value());
  service.route(
      std::string(fixture::kWorkflowDecideRoute),
      fixture::workflow_decide({.record = {{"command", "CHECK"}, {"recipe", kNativeExecutorRecipe}}}));
  const api::ApiClient client = *api::ApiClient::create(service.origin());
  Settings settings = default_settings();
  settings.origin = service.origin();
  core::CancellationToken cancel;

  Json request{{"request", {{"project_id", "project-1"}}},
               {"issue_id", "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
               {"proposed_response", ""},
               {"original_files", Json::array()},
               {"stage", "INITIAL"},
               {"workflow_id", nullptr},
               {"evidence", nullptr}};
  auto first = decide_workflow(client, settings, true, request, cancel);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(check_workflow_record(request, *first).has_value());
  EXPECT_TRUE(check_native_executor_recipe(*first).has_value());
  EXPECT_EQ(Json::parse(service.requests().back().body), request);

  request["stage"] = "AFTER_CHECK";
  request["workflow_id"] = (*first)["workflow_id"];
  request["evidence"] = Json{{"status", "PASSED"}};
  auto second = decide_workflow(client, settings, true, request, cancel);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(check_workflow_record(request, *second).has_value());

  // An answer to another workflow is not this workflow's record.
  request["workflow_id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  service.route(
      std::string(fixture::kWorkflowDecideRoute),
      fixture::workflow_decide({.record = {{"workflow_id", std::string(fixture::kFixtureWorkflowId)}}}));
  auto other = decide_workflow(client, settings, true, request, cancel);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(check_workflow_record(request, *other).error().message, kWorkflowBindingDiffers);

  service.reply(std::string(fixture::kWorkflowDecideRoute), fixture::Reply::json(503, R"({"error":"busy"})"));
  auto failed = decide_workflow(client, settings, true, request, cancel);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 503);
}

}  // namespace
}  // namespace kovra::app
