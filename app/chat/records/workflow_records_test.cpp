// Workflow records bound to the decide request they answer, and the one executor recipe.
#include "app/chat/records/workflow_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Two distinct, well-formed UUIDs, so a case can fail on inequality alone and not on the format
// check.
constexpr const char* kFirstId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The workflow id and the proposal are taken as Json so that a case can pass null, a text or an
// object.
Json decide_request(Json workflow_id, Json proposed, std::string stage = "INITIAL") {
  return Json{{"request", {{"project_id", "project-1"}, {"message", "test it"}}},
              {"issue_id", "6fa459ea-ee8a-3ca4-894e-db77e160355e"},
              {"proposed_response", std::move(proposed)},
              {"original_files", Json::array()},
              {"stage", std::move(stage)},
              {"workflow_id", std::move(workflow_id)},
              {"evidence", nullptr}};
}

// Derives a record that binds to the given request: issue id, stage and proposal hash come from
// it, so a case can start from an accepted pair and change one thing. The project id is a literal
// and fits only the project that decide_request writes.
Json record_for(const Json& request, Json workflow_id) {
  const Json& proposed = request["proposed_response"];
  return Json{{"authority", "SERVER_DESKTOP_WORKFLOW"},
              {"schema_version", 1},
              {"project_id", "project-1"},
              {"issue_id", request["issue_id"]},
              {"proposal_hash", core::sha256_label(proposed.is_string() ? proposed.get<std::string>() : "")},
              {"stage", request["stage"]},
              {"workflow_id", std::move(workflow_id)},
              {"command", "CHECK"},
              {"recipe", "CARGO_BUILD_THEN_TEST_ON_BUILD_SUCCESS_V1"}};
}

// Each case edits a matching pair through its Change, which gets both objects because some rules,
// such as the id of a later stage, show only when the request changes too.
TEST(WorkflowRecord, BindsToTheRequestItAnswers) {
  using Change = std::function<void(Json & request, Json & record)>;
  struct Case {
    const char* name;
    Change change;
    bool accepted;
  };
  const Case cases[] = {
      {"first answer, any uuid", [](Json&, Json&) {}, true},
      {"braced uuid", [](Json&, Json& w) { w["workflow_id"] = std::string("{") + kOtherId + "}"; }, true},
      {"later answer, same id",
       [](Json& r, Json& w) {
         // Both sides move together: the request now carries the id the record already has, and
         // the stages stay equal.
         r["workflow_id"] = kFirstId;
         r["stage"] = w["stage"] = "AFTER_CHECK";
       },
       true},
      {"later answer, other uuid", [](Json& r, Json&) { r["workflow_id"] = kOtherId; }, false},
      {"id not a uuid", [](Json&, Json& w) { w["workflow_id"] = "workflow-1"; }, false},
      {"id a number", [](Json&, Json& w) { w["workflow_id"] = 1; }, false},
      {"stage of a later step", [](Json&, Json& w) { w["stage"] = "AFTER_CHECK"; }, false},
      {"issue id missing", [](Json&, Json& w) { w.erase("issue_id"); }, false},
      {"other project", [](Json&, Json& w) { w["project_id"] = "project-2"; }, false},
      {"request without project, record null",
       [](Json& r, Json& w) {
         // With the whole inner request gone, its project_id reads as null and equals the record's
         // explicit null.
         r.erase("request");
         w["project_id"] = nullptr;
       },
       true},
      {"schema 1.0", [](Json&, Json& w) { w["schema_version"] = 1.0; }, false},
      {"other authority", [](Json&, Json& w) { w["authority"] = "SERVER_DESKTOP_AUTHORITY"; }, false},
      {"hash of another answer", [](Json&, Json& w) { w["proposal_hash"] = core::sha256_label("x"); }, false},
  };
  for (const Case& c : cases) {
    Json request = decide_request(nullptr, "");
    // The record is built before the change runs, so an edit to the request alone leaves the two
    // apart.
    Json record = record_for(request, kFirstId);
    c.change(request, record);
    auto got = check_workflow_record(request, record);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().code, "INVALID_INPUT");
      EXPECT_EQ(got.error().message, kWorkflowBindingDiffers);
      EXPECT_EQ(got.error().outcome, "not_sent");
    }
  }
}

// An object as proposal hashes like the empty text on both sides. The record made for it then
// fails against a request with real text, while one derived from that text passes, so the hash
// does follow the proposal.
TEST(WorkflowRecord, ProposalHashOfANonTextIsTheEmptyText) {
  const Json request = decide_request(nullptr, Json{{"answer", "x"}});
  Json record = record_for(request, kFirstId);
  EXPECT_EQ(record["proposal_hash"], core::sha256_label(""));
  EXPECT_TRUE(check_workflow_record(request, record).has_value());
  const Json answered = decide_request(nullptr, "fn main() {}");
  EXPECT_FALSE(check_workflow_record(answered, record).has_value());
  EXPECT_TRUE(check_workflow_record(answered, record_for(answered, kFirstId)).has_value());
}

TEST(NativeExecutorRecipe, OnlyTheKnownCheckRecipe) {
  const Json request = decide_request(nullptr, "");
  // Matching is exact: a lower-case recipe, another recipe, a missing one, and another command
  // with the right recipe are all refused.
  const std::pair<Json, bool> cases[] = {
      {Json{{"command", "CHECK"}, {"recipe", "CARGO_BUILD_THEN_TEST_ON_BUILD_SUCCESS_V1"}}, true},
      {Json{{"command", "CHECK"}, {"recipe", "cargo_build_then_test_on_build_success_v1"}}, false},
      {Json{{"command", "CHECK"}, {"recipe", "NPM_TEST_V1"}}, false},
      {Json{{"command", "CHECK"}}, false},
      {Json{{"command", "REPAIR"}, {"recipe", "CARGO_BUILD_THEN_TEST_ON_BUILD_SUCCESS_V1"}}, false},
  };
  for (const auto& [fields, accepted] : cases) {
    Json record = record_for(request, kFirstId);
    // The default recipe goes first so that the case without one really lacks it; update then
    // overwrites command and adds the recipe where the case has one.
    record.erase("recipe");
    record.update(fields);
    auto got = check_native_executor_recipe(record);
    EXPECT_EQ(got.has_value(), accepted) << fields.dump();
    if (!got) {
      EXPECT_EQ(got.error().message, kNoNativeExecutorCommand);
    }
  }
}

}  // namespace
}  // namespace kovra::app
