// runtime_ui_decision through the real dispatcher against the loopback fixture service: what the
// service is told about the project, the record passed on, the output mark on the named run, and
// the refusal of a decision about files that changed meanwhile.
#include <gtest/gtest.h>

#include <deque>

#include "api/receipts.hpp"
#include "app/runs/runtime_ui_decision.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/process/facts.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/run_decisions/harness.hpp"

namespace kovra::app {
namespace {

using core::Json;
using testing::RunPage;

// A run's observation as the run start leaves it, with a web check whose message and storage stay local.
Json run_observation(const std::string& run_id, Json phases) {
  return Json{
      {"run_id", run_id},
      {"action", "run"},
      {"phases", std::move(phases)},
      {"outcome", {{"status", "COMPLETED"}, {"exitCode", 0}}},
      {"web_check", {{"status", "PASSED"}, {"message", "หน้าเว็บตอบ 200"}, {"storage", {{"key", "v"}}}}}};
}

class RuntimeUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    page = std::make_unique<RunPage>(*fixture_api_state(service.origin()));
    folder.write("main.py", "print('สวัสดี')\n");
    folder.write("tests/test_main.py", "import unittest\n");
    auto project = runtime::open_project_root(folder.root().string());
    ASSERT_TRUE(project.has_value()) << project.error();
    project_id = project->id;
    **page->states.projects->space.lock() = std::move(*project);
  }
  void script(fixture::AuthorityScript script) {
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide(std::move(script)));
  }
  std::pair<bool, Json> decide(Json extra = Json::object()) {
    Json args = {{"projectId", project_id}};
    args.update(extra);
    return page->call("runtime_ui_decision", args);
  }
  std::deque<Json>& kept() { return (*page->states.runs->lock())->observations[project_id]; }
  Json last_observations() const { return Json::parse(service.requests().back().body)["observations"]; }

  fixture::FixtureService service;
  runtime::testing::TempProject folder;
  std::unique_ptr<RunPage> page;
  std::string project_id;
};

TEST_F(RuntimeUiTest, ServiceRecordIsPassedOnAndHearsWhatTheDesktopKnows) {
  const Json only_test = {
      {"build", false}, {"test", true}, {"run", false}, {"pipeline", false}, {"clear_output", true}};
  script({.decision = {{"actions", only_test}, {"message", "เปิดเฉพาะ Test"}}});
  auto [ok, record] = decide();
  ASSERT_TRUE(ok) << record;
  EXPECT_EQ(record["actions"], only_test);
  EXPECT_EQ(record["message"], "เปิดเฉพาะ Test");
  EXPECT_EQ(record["kind"], "runtime_ui");
  EXPECT_EQ(record["authority"], "SERVER_DESKTOP_AUTHORITY");

  const Json observations = last_observations();
  const runtime::ProjectSpace project = ***page->states.projects->space.lock();
  auto scan = runtime::scan_project_space(project);
  ASSERT_TRUE(scan.has_value());
  Json files = Json::array();
  for (const auto& file : scan->manifest)
    files.push_back({{"content_hash", file.content_hash}, {"path", file.path}});
  EXPECT_EQ(observations["current_files"], files);
  EXPECT_EQ(observations["current_files"].size(), 2u);
  EXPECT_EQ(observations["history"], Json::array());
  EXPECT_EQ(observations["standard"], *runtime::process::collect_standard_facts_entry(project));
  EXPECT_EQ(observations["static_manifest"], nullptr);
  EXPECT_TRUE(kept().empty());  // the project's list now exists, empty

  folder.write("package.json", R"({"scripts":{"dev":"vite"},"name":"x"})");
  ASSERT_TRUE(decide().first);
  EXPECT_EQ(last_observations()["static_manifest"]["package"], Json({{"scripts", {{"dev", "vite"}}}}));
}

TEST_F(RuntimeUiTest, NamedRunIsMarkedCompleteOnlyWhenFinishedAndThePageHoldsItAll) {
  kept() = {run_observation("run-a", Json::array({"run_running", "finished"})),
            run_observation("run-b", Json::array({"run_running", "finished"})),
            run_observation("run-c", Json::array({"run_running", "run_stopped"}))};
  script({});
  const struct {
    const char* run_id;
    Json output_complete;  // absent when discarded
    bool marked;
  } cases[] = {
      {"run-b", true, true},     {"run-b", false, false},
      {"run-b", nullptr, false}, {"run-b", Json(Json::value_t::discarded), false},
      {"run-c", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.run_id) + " " + c.output_complete.dump());
    Json extra = {{"runId", c.run_id}};
    if (!c.output_complete.is_discarded()) extra["outputComplete"] = c.output_complete;
    ASSERT_TRUE(decide(extra).first);
    const Json* marked = find_observation_by_run_id(kept(), c.run_id);
    EXPECT_EQ((*marked)["output_complete"], c.marked);
    EXPECT_EQ(last_observations()["history"][c.run_id == std::string("run-b") ? 1 : 2]["output_complete"],
              c.marked);
  }
  EXPECT_FALSE(kept()[0].contains("output_complete"));

  // The service sees each web check without its local message and storage; the registry keeps them.
  const Json history = last_observations()["history"];
  ASSERT_EQ(history.size(), 3u);
  for (const Json& sent : history) EXPECT_EQ(sent["web_check"], Json({{"status", "PASSED"}}));
  EXPECT_EQ(kept()[1]["web_check"]["message"], "หน้าเว็บตอบ 200");
  EXPECT_EQ(kept()[1]["web_check"]["storage"], Json({{"key", "v"}}));
}

TEST_F(RuntimeUiTest, RefusalsBeforeTheServiceIsAsked) {
  kept() = {run_observation("run-a", Json::array({"finished"}))};
  script({});
  EXPECT_EQ(decide({{"runId", "run-z"}, {"outputComplete", true}}),
            std::make_pair(false, Json(kObservationNotFound)));
  EXPECT_EQ(page->call("runtime_ui_decision", {{"projectId", "project-other"}}),
            std::make_pair(false, Json("Project changed")));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(kept()[0].contains("output_complete"));
}

// A refusal of what the service answered, as the page receives it: the record, which says that the
// service answered and that nothing was done with its answer.
Json answered_refusal(const std::string& message) {
  return {{"status", nullptr},
          {"code", "INVALID_INPUT"},
          {"message", message},
          {"outcome", "not_sent"},
          {"body", {{"reach_diagnostic", {{"service_answered", true}}}}}};
}

TEST_F(RuntimeUiTest, FileSavedWhileTheServiceDecidedVoidsTheDecisionButKeepsTheMark) {
  kept() = {run_observation("run-a", Json::array({"finished"}))};
  script({.before_reply = [this](const Json&) { folder.write("main.py", "print('changed')\n"); }});
  EXPECT_EQ(decide({{"runId", "run-a"}, {"outputComplete", true}}),
            std::make_pair(false, answered_refusal(std::string(kProjectChangedDuringDecision))));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(kept()[0]["output_complete"], true);
}

// Whatever the service answered that the desktop then would not take (a record bound to another
// request, cut JSON, a page of HTML), the page learns that the service answered; a gateway's own error
// page says that whether the service got the request is not known; only a request that never left
// fails with the plain line.
TEST_F(RuntimeUiTest, AFailureAfterTheServiceAnsweredSaysItAnswered) {
  const auto replying = [](int status, std::string body, std::string type) {
    fixture::Reply reply;
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Bad Gateway";
    reply.header("content-type", std::move(type));
    reply.body = {fixture::Step::data(std::move(body))};
    return [reply](const fixture::RecordedRequest&) { return reply; };
  };
  const auto answered = [](const Json& failure) {
    const Json::json_pointer mark("/body/reach_diagnostic/service_answered");
    return failure.is_object() &&
           (failure["outcome"] == "response_received" || (failure.contains(mark) && failure[mark] == true));
  };
  script({.binding = fixture::AuthorityBinding::kWrongProjectId});
  EXPECT_EQ(decide(), std::make_pair(false, answered_refusal("Server authority response binding ไม่ตรง")));

  const struct {
    const char* name;
    fixture::FixtureService::Handler handler;
    const char* code;
  } cases[] = {
      {"cut JSON", replying(200, R"({"authority":"SERVER_DESKTOP_AUTHO)", "application/json"),
       "INVALID_JSON"},
      {"an HTML page with 200", replying(200, "<html><body>Sign in</body></html>", "text/html"),
       "INVALID_JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.route(std::string(fixture::kAuthorityDecideRoute), c.handler);
    const auto [ok, failure] = decide();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answered(failure)) << failure.dump();
    if (c.code != nullptr) {
      EXPECT_EQ(failure["code"], c.code) << failure.dump();
    }
  }

  // A front end's own 502 page is no answer of the service: whether the service got the request is
  // not known, and the failure says so rather than that the service answered.
  service.route(std::string(fixture::kAuthorityDecideRoute),
                replying(502, "<html>Bad Gateway</html>", "text/html"));
  const auto [gateway_ok, gateway] = decide();
  EXPECT_FALSE(gateway_ok);
  EXPECT_FALSE(answered(gateway)) << gateway.dump();
  EXPECT_EQ(gateway["outcome"], "unknown") << gateway.dump();
  EXPECT_EQ(gateway["status"], 502) << gateway.dump();
  EXPECT_EQ(gateway["message"], "HTTP 502: " + std::string(api::kGatewayAnswerText)) << gateway.dump();

  service.stop();
  const auto [ok, failure] = decide();
  EXPECT_FALSE(ok);
  ASSERT_TRUE(failure.is_string()) << failure.dump();
  EXPECT_TRUE(failure.get<std::string>().starts_with("เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ")) << failure;
}

}  // namespace
}  // namespace kovra::app
