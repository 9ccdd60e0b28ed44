// The health round of a chat turn's proposal through the real dispatcher against the fixture service,
// with real files and the real cargo: a proposal that breaks a Cargo package's test is built and
// tested on a temporary copy, the service's verdict is recorded, the repair stream returns a fixed
// proposal, its retest passes and the repaired proposal replaces the old one. Then the service refusing
// the repair, each binding of the round broken, a cancel during the round, and the project test
// workflow of a "TEST_EXISTING" turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/network_error.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/cancel.hpp"
#include "app/chat/records/workflow_records.hpp"
#include "app/chat/sources/environment_receipt.hpp"
#include "app/chat/stream/test_workflow.hpp"
#include "app/health/repair_round.hpp"
#include "app/plans/cache/plans.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/health/health_check.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/environment.hpp"
#include "tests/fixture_service/repair_stream.hpp"
#include "tests/fixture_service/source_broker.hpp"
#include "tests/fixture_service/workflow.hpp"
#include "tests/health/health_project.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

const std::string kRawIntent = "เปลี่ยน add";
const std::string kAnswer = "เปลี่ยน add เป็นลบแล้ว";
const std::string kRepairedAnswer = "แก้ add ให้ test ผ่าน";

// The service's order to build and then test the copy with the package's own cargo steps.
Json check_order() {
  Json order = build_then_test();
  order["command"] = "CHECK";
  order["recipe"] = std::string(kNativeExecutorRecipe);
  order["requires_user_consent"] = false;
  return order;
}

// The whole round as the service plays it when every record holds.
std::map<std::string, Json> repair_stages() {
  return {{"INITIAL", check_order()},
          {"AFTER_CHECK",
           {{"command", "REPAIR"},
            {"health_status", "FAILED"},
            {"health_message", "test ไม่ผ่าน"},
            {"tests_passed", 0},
            {"apply_allowed", false}}},
          {"REPAIRED", check_order()},
          {"AFTER_REPAIR_CHECK",
           {{"command", "COMPLETE"},
            {"replace_proposal", true},
            {"health_status", "PASSED"},
            {"health_message", "ผ่านทุก test"},
            {"tests_passed", 1},
            {"apply_allowed", true},
            {"memory_policy", nullptr}}}};
}

class HealthRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    write_health_project(project_);
    for (const char* path : {"Cargo.toml", "src/lib.rs"}) originals_[path] = project_.read(path);
    page_ = std::make_unique<ChatPage>(service_.origin(), project_.outside() / "memory");
    page_->open_project(project_.root());
    service_.route(std::string(fixture::kContextPrepareRoute),
                   fixture::context_preparer(fixture::ChatBinding::kBound));
    service_.route(std::string(fixture::kEnvironmentPrepareRoute),
                   fixture::environment_prepare({.skip = true}));
    service_.reply(std::string(fixture::kRequestsCancelRoute), fixture::Reply::json(200, "{}"));
    serve_turn_routes();
    serve_plans();
    workflow({.record = Json::object(), .stages = repair_stages()});
    repair({.answer = kRepairedAnswer});
  }
  void TearDown() override {
    if (canceller_.joinable()) canceller_.join();
  }

  // The streamed answer reads src/lib.rs through the source broker before its code starts, so the
  // proposal is based on it; every stream asks once.
  void serve_turn_routes() {
    fixture::SourceBrokerScript broker;
    broker.answer_poll = [this](std::size_t) {
      std::lock_guard lock(mutex_);
      if (!read_pending_) return fixture::poll_answer({});
      read_pending_ = false;
      return fixture::poll_answer(
          {fixture::file_read("r-" + std::to_string(++reads_), "src/lib.rs", core::sha256_label(kLib))});
    };
    broker.on_supply = [this](std::size_t, const Json&) {
      std::lock_guard lock(mutex_);
      supplied_ = true;
      changed_.notify_all();
    };
    fixture::serve_source_broker(service_, std::move(broker));
    const fixture::FixtureService::Handler streamer = fixture::chat_streamer(
        {.deltas = {kAnswer},
         .acknowledge = true,
         .before_acknowledgement =
             [this] {
               std::unique_lock lock(mutex_);
               changed_.wait_for(lock, std::chrono::seconds(30), [&] { return supplied_; });
             },
         .result = remembered_result(page_->project_id(), kAnswer, "srv-stream-1")});
    service_.route(std::string(fixture::kChatStreamRoute),
                   [this, streamer](const fixture::RecordedRequest& request) {
                     {
                       std::lock_guard lock(mutex_);
                       read_pending_ = true;
                       supplied_ = false;
                     }
                     return streamer(request);
                   });
  }

  // The proposal's plan breaks src/lib.rs; the repaired proposal's plan fixes it.
  void serve_plans() {
    const auto broken =
        fixture::apply_plan({.files = {{std::string(kLibPath), kBrokenLib, std::nullopt}}}, false);
    const auto fixed =
        fixture::apply_plan({.files = {{std::string(kLibPath), kFixedLib, std::nullopt}}}, false);
    service_.route(std::string(fixture::kModifyPlanRoute),
                   [broken, fixed](const fixture::RecordedRequest& request) {
                     const Json sent = Json::parse(request.body);
                     return sent["proposed_response"] == kRepairedAnswer ? fixed(request) : broken(request);
                   });
  }
  void workflow(fixture::WorkflowScript script) {
    service_.route(std::string(fixture::kWorkflowDecideRoute), fixture::workflow_decide(std::move(script)));
  }
  void repair(fixture::RepairStreamScript script) {
    service_.route(std::string(fixture::kRepairStreamRoute), fixture::repair_streamer(std::move(script)));
  }

  // The intent analysis, confirming an intent with these members; returns the confirmed intent.
  Json analyse(Json intent) {
    service_.route(
        std::string(fixture::kAnalyzeRoute),
        fixture::intent_analyzer(fixture::ChatBinding::kBound, std::chrono::milliseconds(0), intent));
    const Json body = {{"project_id", page_->project_id()}, {"message", kRawIntent}, {"web_enabled", false}};
    const std::uint64_t id = ++calls_;
    const auto [ok, reply] =
        page_->call(id, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, id));
    EXPECT_TRUE(ok) << reply.dump();
    return reply["body"]["confirmed_intent"];
  }

  // One whole turn that changes the project; its reply {ok, value}.
  std::pair<bool, Json> turn(const std::string& request_id = core::new_uuid_v4()) {
    const Json intent =
        analyse({{"action", "MODIFY_BEHAVIOR"}, {"scope", "PROJECT"}, {"requires_mutation", true}});
    return stream(request_id, intent);
  }
  std::pair<bool, Json> stream(const std::string& request_id, const Json& intent) {
    stream_call_ = ++calls_;
    const Json body = {
        {"project_id", page_->project_id()}, {"raw_intent", kRawIntent}, {"confirmed_intent", intent}};
    return page_->call(stream_call_, "api_stream",
                       post_args(request_id, std::string(fixture::kChatStreamRoute), body, stream_call_));
  }

  // The workflow requests the service received in this test, by stage.
  std::vector<Json> decided(const std::string& stage) const {
    std::vector<Json> out;
    for (const Json& sent : sent_to(service_, fixture::kWorkflowDecideRoute))
      if (sent["stage"] == stage) out.push_back(sent);
    return out;
  }
  void expect_project_untouched() {
    for (const auto& [path, content] : originals_) EXPECT_EQ(project_.read(path), content) << path;
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t calls_ = 0;
  std::uint64_t stream_call_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool read_pending_ = false;
  bool supplied_ = false;
  int reads_ = 0;
  std::thread canceller_;
  std::map<std::string, std::string> originals_;
};

TEST_F(HealthRepair, ABrokenTestIsRepairedRetestedAndTheRepairedProposalReplacesTheOld) {
  const auto [ok, reply] = turn();
  ASSERT_TRUE(ok) << reply.dump();
  const Json& body = reply["body"];
  ASSERT_FALSE(body.contains("desktop_repair_error")) << body.dump();

  // The first check ran the broken proposal on the copy: the test failed there, and the service got
  // the whole record, outputs included, without either key.
  const std::vector<Json> after_check = decided("AFTER_CHECK");
  ASSERT_EQ(after_check.size(), 1u);
  const Json& evidence = after_check[0]["evidence"];
  EXPECT_EQ(evidence["status"], "OBSERVED") << evidence.dump();
  EXPECT_EQ(evidence["build"]["status"], "COMPLETED");
  EXPECT_NE(evidence["test"]["exitCode"], Json(0)) << evidence.dump();
  EXPECT_NE(evidence["test"]["output"].get<std::string>().find("adds"), std::string::npos)
      << evidence["test"]["output"];
  EXPECT_EQ(evidence["originalHashes"][kLibPath], core::sha256_label(kLib));
  EXPECT_EQ(evidence["sourceHashes"][kLibPath], core::sha256_label(kBrokenLib));
  EXPECT_EQ(after_check[0]["workflow_id"], fixture::kFixtureWorkflowId);

  // The repair request carried the service's echo of that record and the turn's request under a new
  // client request id; the provider key went only where the service expects it.
  const std::vector<Json> repairs = sent_to(service_, fixture::kRepairStreamRoute);
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs[0]["evidence"]["status"], "FAILED");
  EXPECT_EQ(repairs[0]["evidence"]["build"], evidence["build"]);
  EXPECT_EQ(repairs[0]["evidence"].dump().find(kFixtureProviderKey), std::string::npos);
  EXPECT_TRUE(core::parses_as_uuid(repairs[0]["request"]["client_request_id"].get<std::string>()));
  EXPECT_EQ(repairs[0]["request"]["api_key"], std::string(kFixtureProviderKey));
  EXPECT_EQ(repairs[0]["proposed_response"], kAnswer);

  // The retest passed and the service published the repaired proposal: the reply is the repair
  // result, under a new proposal id; the old id is gone.
  const std::vector<Json> retest = decided("AFTER_REPAIR_CHECK");
  ASSERT_EQ(retest.size(), 1u);
  EXPECT_EQ(retest[0]["evidence"]["test"]["exitCode"], 0) << retest[0]["evidence"].dump();
  EXPECT_EQ(retest[0]["evidence"]["sourceHashes"][kLibPath], core::sha256_label(kFixedLib));
  EXPECT_EQ(body["answer"], kRepairedAnswer);
  EXPECT_EQ(body["desktop_repair_attempted"], true);
  EXPECT_EQ(body["desktop_repair_usage"], fixture::RepairStreamScript{}.turn_usage);
  EXPECT_EQ(body["desktop_health"]["status"], "PASSED");
  EXPECT_EQ(body["desktop_health"]["testsPassed"], 1);
  EXPECT_EQ(body["desktop_health"]["apply_allowed"], true);
  EXPECT_EQ(body["desktop_health"]["test"]["exitCode"], 0);
  EXPECT_FALSE(body["desktop_health"]["test"].contains("output"));
  ASSERT_TRUE(body["desktop_proposal_id"].is_string()) << body.dump();
  const std::string new_id = body["desktop_proposal_id"];
  auto repaired = get_live_proposal(*page_->states.plans, new_id);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->answer, kRepairedAnswer);
  EXPECT_EQ(repaired->issue_id, "fixture-repair-issue");
  EXPECT_EQ((*page_->states.plans->lock())->proposals.size(), 1u);

  // The repaired proposal is approved for Apply: its plan is the fixed file.
  auto [prepared, plan] = page_->call(++calls_, "prepare_mutation_plan",
                                      {{"requestId", core::new_uuid_v4()}, {"proposalId", new_id}});
  ASSERT_TRUE(prepared) << plan.dump();
  EXPECT_EQ(plan["files"][0]["content"], kFixedLib);

  const std::vector<std::string> stages = page_->stages(stream_call_);
  for (const char* stage : {"health_repair", "code_receiving", "health_retest"})
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
  expect_project_untouched();
  EXPECT_EQ(page_->active_requests(), 0u);
  EXPECT_TRUE(begin_activity(page_->states.activity, kActivityApply).has_value())
      << "the round freed the slot";
}

TEST_F(HealthRepair, TheServiceRefusingTheRepairKeepsTheCheckedProposal) {
  struct Case {
    const char* name;
    fixture::RepairStreamScript script;
    std::string message;
    bool with_code;  // a failed stream names its error's code
    Json usage;
  };
  const Json usage = {{"total_input_to_llm", 7}};
  const Case cases[] = {
      {"refused result",
       {.result = {{"server_error", "REPAIR_REFUSED"}}},
       std::string(kRepairRefusedByService),
       false,
       fixture::RepairStreamScript{}.turn_usage},
      {"server_error false",
       {.result = {{"server_error", false}}},
       std::string(kRepairRefusedByService),
       false,
       fixture::RepairStreamScript{}.turn_usage},
      {"issue id a number",
       {.result = {{"issue_id", 7}}},
       std::string(kRepairRefusedByService),
       false,
       fixture::RepairStreamScript{}.turn_usage},
      {"error receipt",
       {.error_status = 503,
        .error_body = {{"error", {{"code", "BUSY"}, {"message", "busy"}}}, {"turn_usage", usage}}},
       std::string(kRepairStreamFailed),
       true,
       usage},
  };
  for (const Case& c : cases) {
    repair(c.script);
    const auto [ok, reply] = turn();
    ASSERT_TRUE(ok) << c.name << reply.dump();
    const Json& body = reply["body"];
    EXPECT_EQ(body["desktop_repair_attempted"], true) << c.name;
    EXPECT_EQ(body["desktop_repair_usage"], c.usage) << c.name;
    EXPECT_EQ(body["desktop_repair_error"]["message"], c.message) << c.name;
    EXPECT_EQ(body["desktop_repair_error"].contains("code"), c.with_code) << c.name << body.dump();
    // The checked proposal stays, with the service's verdict on it.
    EXPECT_EQ(body["answer"], kAnswer) << c.name;
    EXPECT_EQ(body["desktop_health"]["status"], "FAILED") << c.name;
    auto kept = get_live_proposal(*page_->states.plans, body["desktop_proposal_id"].get<std::string>());
    ASSERT_TRUE(kept.has_value()) << c.name;
    ASSERT_TRUE(kept->health) << c.name;
    EXPECT_EQ(kept->health->status, "FAILED") << c.name;
    expect_project_untouched();
  }
}

TEST_F(HealthRepair, EachBrokenBindingEndsTheRoundWithoutReplacingTheProposal) {
  struct Case {
    const char* name;
    std::string stage;
    Json changes;
    std::string message;
    bool checked;  // the first check's health is in the reply already
  };
  const std::string other_workflow = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::vector<Case> cases = {
      {"initial workflow id not a UUID",
       "INITIAL",
       {{"workflow_id", "not-a-uuid"}},
       std::string(kWorkflowBindingDiffers),
       false},
      {"initial other recipe",
       "INITIAL",
       {{"recipe", "CARGO_BUILD_V2"}},
       std::string(kNoNativeExecutorCommand),
       false},
      {"verdict for another workflow",
       "AFTER_CHECK",
       {{"workflow_id", other_workflow}},
       std::string(kWorkflowBindingDiffers),
       true},
      {"verdict for another stage",
       "AFTER_CHECK",
       {{"stage", "INITIAL"}},
       std::string(kWorkflowBindingDiffers),
       true},
      {"verdict without a message",
       "AFTER_CHECK",
       {{"health_message", nullptr}},
       std::string(kHealthMessageIncomplete),
       true},
      {"verdict status a number",
       "AFTER_CHECK",
       {{"health_status", 3}},
       std::string(kHealthStatusIncomplete),
       true},
      {"unknown verdict command",
       "AFTER_CHECK",
       {{"command", "CHECK"}},
       std::string(kWorkflowCommandUnsupported),
       true},
      {"repaired says complete",
       "REPAIRED",
       {{"command", "COMPLETE"}},
       std::string(kNoNativeExecutorCommand),
       true},
      {"publish flag a text",
       "AFTER_REPAIR_CHECK",
       {{"replace_proposal", "true"}},
       std::string(kRepairNotPublished),
       true},
      {"publish flag missing",
       "AFTER_REPAIR_CHECK",
       {{"replace_proposal", nullptr}},
       std::string(kRepairNotPublished),
       true},
      {"published for another workflow",
       "AFTER_REPAIR_CHECK",
       {{"workflow_id", other_workflow}},
       std::string(kWorkflowBindingDiffers),
       true},
      {"published for another answer",
       "AFTER_REPAIR_CHECK",
       {{"proposal_hash", core::sha256_label(kAnswer)}},
       std::string(kWorkflowBindingDiffers),
       true},
  };
  for (const Case& c : cases) {
    std::map<std::string, Json> stages = repair_stages();
    for (const auto& [name, value] : c.changes.items()) stages[c.stage][name] = value;
    workflow({.record = Json::object(), .stages = stages});
    const auto [ok, reply] = turn();
    ASSERT_TRUE(ok) << c.name << reply.dump();
    const Json& body = reply["body"];
    EXPECT_TRUE(body["desktop_memory_policy"].is_null()) << c.name;
    if (c.checked) {
      EXPECT_EQ(body["desktop_repair_error"], (Json{{"message", c.message}})) << c.name << body.dump();
      EXPECT_TRUE(body["desktop_health"].contains("sourceHashes")) << c.name;
    } else {
      EXPECT_EQ(body["desktop_health"], (Json{{"status", "NOT_CHECKED"}, {"message", c.message}})) << c.name;
    }
    // Nothing replaced the turn's proposal.
    EXPECT_EQ(body["answer"], kAnswer) << c.name;
    EXPECT_TRUE(
        get_live_proposal(*page_->states.plans, body["desktop_proposal_id"].get<std::string>()).has_value())
        << c.name;
    EXPECT_TRUE(begin_activity(page_->states.activity, kActivityApply).has_value()) << c.name;
  }
  expect_project_untouched();
}

// A retest whose verdict is not a pass never replaces the proposal, even when the service says to:
// the checked proposal stays, may only be looked at, and the reply carries the retest's summary and
// its own code. (A repair of a modify proposal that adds a file is refused earlier, by the plan
// check: the service never received that file as a source.)
TEST_F(HealthRepair, ARetestWithoutAPassKeepsTheCheckedProposal) {
  struct Case {
    const char* name;
    Json after_repair_check;  // laid over the service's publishing record
  };
  const Case cases[] = {
      {"retest without tests",
       {{"health_status", "NO_TESTS"}, {"tests_passed", 0}, {"replace_proposal", false}, {"apply_allowed", false}}},
      {"retest failed, published all the same", {{"health_status", "FAILED"}, {"tests_passed", 0}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, Json> stages = repair_stages();
    for (const auto& [name, value] : c.after_repair_check.items()) stages["AFTER_REPAIR_CHECK"][name] = value;
    workflow({.record = Json::object(), .stages = stages});
    const auto [ok, reply] = turn();
    ASSERT_TRUE(ok) << c.name << reply.dump();
    const Json body = reply["body"];
    EXPECT_EQ(body.value("desktop_repair_attempted", Json()), true) << c.name;
    EXPECT_EQ(body.value("desktop_repair_error", Json()),
              (Json{{"code", std::string(kRepairNotPassedCode)}, {"message", std::string(kRepairNotPassed)}}))
        << c.name << body.dump();
    const Json retest = body.value("desktop_repair_check", Json::object());
    EXPECT_EQ(retest.value("status", Json()), c.after_repair_check["health_status"]) << c.name << body.dump();
    EXPECT_EQ(retest.value("test", Json::object()).value("exitCode", Json()), 0) << c.name;
    EXPECT_EQ(body.value("desktop_health", Json::object()).value("status", Json()), "FAILED") << c.name;
    EXPECT_EQ(body.value("answer", Json()), kAnswer) << c.name;

    const std::string id = body.value("desktop_proposal_id", std::string());
    auto [prepared, plan] =
        page_->call(++calls_, "prepare_mutation_plan", {{"requestId", core::new_uuid_v4()}, {"proposalId", id}});
    ASSERT_TRUE(prepared) << c.name << plan.dump();
    EXPECT_EQ(plan["writable"], false) << c.name;
    EXPECT_EQ(plan["planId"], "") << c.name;
    EXPECT_EQ(plan["files"][0]["content"], kBrokenLib) << c.name;
    expect_project_untouched();
  }
}

TEST_F(HealthRepair, AReceiptThatIsNotTheReportedCheckIsRefusedBeforeTheRepairIsAsked) {
  const fixture::WorkflowScript cases[] = {
      {.record = Json::object(), .stages = repair_stages(), .pretty_receipt_hash = true},
      {.record = Json::object(), .stages = repair_stages(), .receipt = {{"build", {{"output", "other"}}}}},
      {.record = Json::object(), .stages = repair_stages(), .receipt = {{"status", "OBSERVED"}}},
  };
  for (const fixture::WorkflowScript& script : cases) {
    workflow(script);
    const auto [ok, reply] = turn();
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply["body"]["desktop_repair_error"],
              (Json{{"message", std::string(kRepairReceiptMismatch)}}));
    EXPECT_FALSE(reply["body"].contains("desktop_repair_attempted"));
  }
  EXPECT_TRUE(sent_to(service_, fixture::kRepairStreamRoute).empty());
}

TEST_F(HealthRepair, ACancelDuringTheRepairStreamIsReportedAndReachesTheServiceUnderTheNewId) {
  const std::string request_id = core::new_uuid_v4();
  repair({.hang = true, .on_request = [this, request_id](const Json&) {
            canceller_ =
                std::thread([this, request_id] { (void)cancel_api_request(*page_->states.api, request_id); });
          }});
  const auto [ok, reply] = turn(request_id);
  ASSERT_TRUE(ok) << reply.dump();
  const Json& body = reply["body"];
  EXPECT_EQ(body["desktop_repair_attempted"], true);
  EXPECT_EQ(body["desktop_repair_error"],
            (Json{{"code", "CANCELLED"}, {"message", std::string(kRepairStreamFailed)}}));
  EXPECT_TRUE(body["desktop_repair_usage"].is_null());
  canceller_.join();
  const std::vector<Json> repairs = sent_to(service_, fixture::kRepairStreamRoute);
  ASSERT_EQ(repairs.size(), 1u);
  const std::vector<Json> cancels = sent_to(service_, fixture::kRequestsCancelRoute);
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels.back()["request_id"], repairs[0]["request"]["client_request_id"]);
  EXPECT_TRUE(decided("REPAIRED").empty());
  EXPECT_TRUE(begin_activity(page_->states.activity, kActivityApply).has_value());
  expect_project_untouched();
}

// "TEST_EXISTING": no stream; the workflow orders a check of the project itself and sums it up.
TEST_F(HealthRepair, TheProjectTestWorkflowChecksTheProjectAndAnswersWithTheSummary) {
  const Json test_intent = {{"action", "TEST_EXISTING"},
                            {"scope", "PROJECT"},
                            {"requires_mutation", false},
                            {"raw_intent_hash", core::sha256_hex(kRawIntent)}};
  workflow({.record = Json::object(),
            .stages = {{"INITIAL", check_order()},
                       {"AFTER_CHECK",
                        {{"command", "COMPLETE"},
                         {"health_status", "PASSED"},
                         {"health_message", "test ผ่าน"},
                         {"tests_passed", 1},
                         {"memory_policy", {{"retain", false}}}}}}});
  const auto [ok, reply] = stream(core::new_uuid_v4(), analyse(test_intent));
  ASSERT_TRUE(ok) << reply.dump();
  const Json& body = reply["body"];
  EXPECT_EQ(body["answer"], "test ผ่าน");
  EXPECT_EQ(body["authority"], "SERVER_DESKTOP_WORKFLOW");
  EXPECT_TRUE(body["server_error"].is_null());
  EXPECT_EQ(body["desktop_memory_policy"], (Json{{"retain", false}}));
  EXPECT_EQ(body["desktop_health"]["status"], "PASSED");
  EXPECT_EQ(body["desktop_health"]["testsPassed"], 1);
  EXPECT_EQ(body["desktop_health"]["test"]["exitCode"], 0);
  EXPECT_EQ(body["turn_usage"],
            (Json{{"total_input_to_llm", 0}, {"output_tokens", 0}, {"provider_attempts", 0}}));
  const std::vector<Json> after = decided("AFTER_CHECK");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["evidence"]["test"]["status"], "COMPLETED");
  EXPECT_EQ(after[0]["proposed_response"], "");
  EXPECT_EQ(after[0]["original_files"], Json::array());
  EXPECT_TRUE(sent_to(service_, fixture::kChatStreamRoute).empty());
  EXPECT_EQ(reply["timing"]["totalMs"], body["desktop_health"]["build"]["elapsedMs"].get<std::uint64_t>() +
                                            body["desktop_health"]["test"]["elapsedMs"].get<std::uint64_t>());
  expect_project_untouched();

  // Told not to check: one decision only, and the service's words as the answer.
  workflow({.record = {
                {"command", "COMPLETE"}, {"health_status", "NOT_CHECKED"}, {"health_message", "ไม่ต้องตรวจ"}}});
  const std::size_t before = sent_to(service_, fixture::kWorkflowDecideRoute).size();
  const auto [told, skipped] = stream(core::new_uuid_v4(), analyse(test_intent));
  ASSERT_TRUE(told) << skipped.dump();
  EXPECT_EQ(skipped["body"]["desktop_health"]["status"], "NOT_CHECKED");
  EXPECT_EQ(skipped["body"]["answer"], "ไม่ต้องตรวจ");
  EXPECT_EQ(sent_to(service_, fixture::kWorkflowDecideRoute).size(), before + 1);

  // A test that would change the project is refused before anything is asked.
  Json mutating = test_intent;
  mutating["requires_mutation"] = true;
  const auto [refused, error] = stream(core::new_uuid_v4(), analyse(mutating));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error["message"], kTestExistingOnly);
  EXPECT_EQ(sent_to(service_, fixture::kWorkflowDecideRoute).size(), before + 1);
}

// The service answered the workflow's first decision and the check ran; the service is gone (nothing
// listens on its port any more) before the check is reported, so that report is never sent. The turn
// has reached the service all the same: its failure says that the result there is not known.
TEST_F(HealthRepair, AReportTheTestWorkflowCouldNotSendLeavesTheTurnsResultUnknown) {
  const Json test_intent = {{"action", "TEST_EXISTING"},
                            {"scope", "PROJECT"},
                            {"requires_mutation", false},
                            {"raw_intent_hash", core::sha256_hex(kRawIntent)}};
  workflow({.record = Json::object(), .stages = {{"INITIAL", check_order()}}});
  const Json intent = analyse(test_intent);
  const std::uint64_t channel = calls_ + 1;
  const std::string origin = service_.origin();
  std::thread stopper([this, channel] {
    std::unique_lock lock(page_->mutex);
    page_->changed.wait(lock, [&] {
      return std::ranges::any_of(page_->channel_messages[channel], [](const Json& message) {
        return message.value("stage", "") == "health_build";
      });
    });
    // The turn's next message waits for this lock, so the check cannot report before the service
    // is gone.
    service_.stop();
  });
  const auto [ok, error] = stream(core::new_uuid_v4(), intent);
  stopper.join();
  ASSERT_FALSE(ok) << error.dump();
  EXPECT_EQ(decided("INITIAL").size(), 1u);
  EXPECT_EQ(error["code"], "NETWORK");
  EXPECT_EQ(error["message"], std::string(api::kNetworkMessage) + " · " + origin + ": " +
                                  std::string(api::transport_cause_text(api::TransportCause::Refused)) +
                                  " · " + std::string(api::kMendInSetting));
  EXPECT_EQ(error["outcome"], "unknown");
  expect_project_untouched();
}

}  // namespace
}  // namespace kovra::app::testing
