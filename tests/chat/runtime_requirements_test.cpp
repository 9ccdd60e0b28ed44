// The requirement check through the real dispatcher against the loopback service: the check-only
// request describes the project (files, facts, the arguments only by count and size), the service's
// answer comes back unchanged while the project stayed as described, and is withheld when a file
// changed meanwhile; a service error, refused failure facts and a busy slot end it with their text.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "api/receipts.hpp"
#include "app/activity.hpp"
#include "app/runs/input_picker.hpp"
#include "app/runs/requirement_check.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/runtime.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

constexpr std::string_view kPrepareRoute = fixture::kRuntimePrepareRoute;

class RuntimeRequirements : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("main.py", "print(input())\n");
    project_.write("test_main.py", "import unittest\n");
    page_ = std::make_unique<ChatPage>(service_.origin());
    page_->open_project(project_.root());
  }

  void script(fixture::RuntimeScript script) {
    service_.route(std::string(kPrepareRoute), fixture::runtime_prepare(std::move(script)));
  }
  Json args(Json extra = Json::object()) {
    Json out = {
        {"projectId", page_->project_id()}, {"action", "test"}, {"args", {"a", "b c"}}, {"hasInput", false}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  }
  std::pair<bool, Json> check(Json arguments) {
    return page_->call(++call_, "check_runtime_requirements", std::move(arguments));
  }
  std::vector<Json> sent() { return sent_to(service_, kPrepareRoute); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t call_ = 0;
};

TEST_F(RuntimeRequirements, TheReadyAnswerIsPassedOnForTheProjectAsSent) {
  const Json coverage = {{"framework", "unittest"}, {"tests", 1}};
  script({.record = {{"test_coverage", coverage}, {"model_advisory", "ใช้ unittest"}}});

  auto [ok, reply] = check(args());
  ASSERT_TRUE(ok) << reply;
  ASSERT_EQ(sent().size(), 1u);
  const Json body = sent()[0];
  // The reply is the service's record, member for member.
  Json expected = fixture::bound_runtime_record(body);
  expected["test_coverage"] = coverage;
  expected["model_advisory"] = "ใช้ unittest";
  EXPECT_TRUE(core::equal(reply, expected)) << reply;
  EXPECT_EQ(reply["ready"], true);

  EXPECT_EQ(body["check_only"], true);
  EXPECT_EQ(body["action"], "test");
  EXPECT_EQ(body["project_id"], page_->project_id());
  EXPECT_TRUE(core::parses_as_uuid(body["run_id"].get<std::string>()));
  EXPECT_EQ(body["argument_count"], 2);
  EXPECT_EQ(body["argument_bytes"], 4);
  EXPECT_EQ(body["arguments_have_nul"], false);
  EXPECT_EQ(body["has_input"], false);
  EXPECT_FALSE(body.contains("pipeline"));
  EXPECT_FALSE(body.contains("failure_facts"));
  EXPECT_TRUE(body["runtime_facts"].contains("has_bin"));
  ASSERT_EQ(body["current_files"].size(), 2u);
  for (const Json& file : body["current_files"]) {
    const std::string path = file["path"];
    EXPECT_EQ(file["content_hash"], core::sha256_label(project_.read(path))) << path;
  }

  // A second check of the unchanged project: a new run id, the same description.
  ASSERT_TRUE(check(args({{"pipeline", false}})).first);
  ASSERT_EQ(sent().size(), 2u);
  const Json again = sent()[1];
  EXPECT_NE(again["run_id"], body["run_id"]);
  EXPECT_TRUE(core::equal(again["current_files"], body["current_files"]));
  EXPECT_TRUE(core::equal(again["runtime_facts"], body["runtime_facts"]));
  EXPECT_FALSE(again.contains("pipeline"));
  // Nothing is kept: the slot is free and no request stays in the table.
  EXPECT_TRUE(begin_activity(page_->states.activity, kActivitySave).has_value());
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(RuntimeRequirements, FailureFactsAndThePipelineGoAlongOnlyWhenGiven) {
  script({});
  const Json facts_array = Json::array({"FAILED", nullptr, {"E0308", "TS2322"}, true});
  ASSERT_TRUE(
      check(args({{"failureFacts", facts_array}, {"pipeline", true}, {"args", Json::array()}})).first);
  const Json body = sent().back();
  EXPECT_EQ(
      core::canonical(body["failure_facts"]),
      R"({"compiler_codes":["E0308","TS2322"],"exit_code":null,"output_complete":true,"status":"FAILED"})");
  EXPECT_EQ(body["pipeline"], true);
  EXPECT_EQ(body["argument_count"], 0);

  // Refused facts never reach the service.
  for (const Json& refused :
       {Json{{"status", "TIMEOUT"}, {"compiler_codes", Json::array()}, {"output_complete", false}},
        Json{{"status", "FAILED"}, {"compiler_codes", {"E030"}}, {"output_complete", false}},
        Json{{"status", "FAILED"}, {"compiler_codes", {"TS23"}}, {"output_complete", false}}}) {
    EXPECT_EQ(check(args({{"failureFacts", refused}})),
              (std::pair<bool, Json>{false, "Invalid runtime facts; diagnostic text stays local"}))
        << refused;
  }
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(RuntimeRequirements, AnAnswerForFilesThatChangedMeanwhileIsWithheld) {
  script({.before_reply = [this](const nlohmann::json&) {
    project_.write("main.py", "print('saved meanwhile')\n");
  }});
  // The service answered; the desktop withholds its answer, and says that it was answered.
  const Json withheld = {{"status", nullptr},
                         {"code", "INVALID_INPUT"},
                         {"message", kToolsProjectChangedDuringCheck},
                         {"outcome", "not_sent"},
                         {"body", {{"reach_diagnostic", {{"service_answered", true}}}}}};
  EXPECT_EQ(check(args()), (std::pair<bool, Json>{false, withheld}));
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(begin_activity(page_->states.activity, kActivitySave).has_value());
}

TEST_F(RuntimeRequirements, AServiceErrorEndsTheCheckWithItsRecord) {
  const std::string receipt = R"({"error":{"code":"UPSTREAM_UNAVAILABLE","message":"busy"}})";
  script({.reply = fixture::Reply::json(503, receipt)});
  const Json expected = Json::parse(
      core::serialize_api_error(api::classify_error_receipt(503, Json::parse(receipt), api::kExchangeContext))
          .dump());
  EXPECT_EQ(check(args()), (std::pair<bool, Json>{false, expected}));
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(RuntimeRequirements, AnotherProjectIsRefusedBeforeAnythingIsRead) {
  script({});
  EXPECT_EQ(check(args({{"projectId", "project-other"}})),
            (std::pair<bool, Json>{false, std::string(kProjectChanged)}));
  EXPECT_TRUE(sent().empty());
}

// While the service answers, the check holds the activity slot: a pick of the run input is refused
// with the name of the check, and the check still ends with its answer.
TEST_F(RuntimeRequirements, TheSlotIsHeldWhileTheServiceAnswers) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  script({.before_reply = [&arrived, released](const nlohmann::json&) {
    arrived.set_value();
    released.wait();
  }});
  const std::uint64_t first = ++call_;
  page_->start(first, "check_runtime_requirements", args());
  arrived.get_future().wait();

  const std::string busy = "กำลัง " + std::string(kActivityCheckTools) + " กรุณาหยุดหรือรอให้เสร็จก่อน ";
  EXPECT_EQ(check(args()), (std::pair<bool, Json>{false, busy + std::string(kActivityCheckTools)}));
  EXPECT_EQ(page_->call(++call_, "pick_runtime_input", {{"projectId", page_->project_id()}}),
            (std::pair<bool, Json>{false, busy + std::string(kActivityPickInput)}));
  release.set_value();
  auto [ok, reply] = page_->reply(first);
  EXPECT_TRUE(ok) << reply;
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace kovra::app::testing
