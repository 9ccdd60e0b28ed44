// start_runtime through the real dispatcher against the loopback service, with python3 running a
// real project: what the service is told, the numbered run messages, input lines for a running
// program, Stop, one Run at a time, the refusals that leave nothing started, and the observation a
// Run leaves for the next request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/runs/input_picker.hpp"
#include "app/runs/registry.hpp"
#include "app/runs/start_runtime.hpp"
#include "app/runs/unsent_build.hpp"
#include "tests/runs/run_page.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::RunPage;

// Prints its arguments, echoes two input lines and exits with 3.
constexpr const char* kMain =
    "import sys\n"
    "print('args:', sys.argv[1:], flush=True)\n"
    "for label in ('first', 'second'):\n"
    "    print(label + ':', input(), flush=True)\n"
    "sys.exit(3)\n";

// Whether a failure is the record of a refusal made after the service answered: nothing was done with
// the answer, and the body says that the service answered.
bool refused_after_answer(const Json& failure, std::string_view message = {}) {
  return failure.is_object() && failure["code"] == "INVALID_INPUT" && failure["outcome"] == "not_sent" &&
         failure["body"]["reach_diagnostic"]["service_answered"] == true && failure["message"].is_string() &&
         !failure["message"].get<std::string>().empty() && (message.empty() || failure["message"] == message);
}

class StartRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
    project_.write("main.py", kMain);
    project_.write("calc.py", "def add(a, b):\n    return a + b\n");
    project_.write("tests/__init__.py", "");
    project_.write("tests/test_calc.py",
                   "import unittest\nfrom calc import add\n\n"
                   "class CalcTest(unittest.TestCase):\n"
                   "    def test_add(self):\n        self.assertEqual(add(2, 3), 5)\n\n"
                   "    def test_zero(self):\n        self.assertEqual(add(-1, 1), 0)\n");
    page_ = std::make_unique<RunPage>(service_.origin());
    page_->open_project(project_.root());
  }

  // The service grants the operations it is given (default: the one the desktop plans).
  void grant(Json operations, std::function<void(const Json&)> before_reply = {}) {
    service_.route(std::string(kRuntimePrepareRoute),
                   fixture::runtime_prepare({.record = {{"operations", std::move(operations)},
                                                        {"consent_message", "รัน Python ในเครื่องนี้"}},
                                             .before_reply = std::move(before_reply)}));
  }
  void grant_planned(std::string_view action) {
    grant(Json::array({testing::standard_operation(project_.root(), action)}));
  }

  std::vector<Json> prepare_bodies() { return testing::sent_to(service_, kRuntimePrepareRoute); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<RunPage> page_;
};

TEST_F(StartRuntime, APythonTestRunsUnittestAndReportsItsResult) {
  grant_planned("test");
  const std::string run_id = core::new_uuid_v4();

  auto [ok, reply] = page_->call(1, "start_runtime", page_->start_args(run_id, "test", {}, 1));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "COMPLETED");
  EXPECT_EQ(reply["exitCode"], 0);
  EXPECT_GT(reply["stdoutBytes"].get<std::uint64_t>(), 0u);

  const auto events = page_->run_events(1);
  EXPECT_TRUE(testing::numbered_without_gaps(events, run_id));
  EXPECT_EQ(page_->phases(1), (std::vector<std::string>{"confirm", "running", "finished"}));
  EXPECT_NE(page_->output(1, "stdout").find("Kovra unittest cases: 2"), std::string::npos);
  EXPECT_NE(page_->output(1, "stderr").find("Ran 2 tests"), std::string::npos) << page_->output(1, "stderr");
  EXPECT_FALSE(page_->run_active());

  // The service saw sizes, never texts, and no flag the user did not set.
  const auto bodies = prepare_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["action"], "test");
  EXPECT_EQ(bodies[0]["argument_count"], 0);
  EXPECT_EQ(bodies[0]["has_input"], false);
  EXPECT_FALSE(bodies[0].contains("pipeline"));
  EXPECT_FALSE(bodies[0].contains("check_only"));
  EXPECT_TRUE(bodies[0]["runtime_facts"].contains("has_bin"));
  EXPECT_EQ(bodies[0]["execution_observations"], Json::array());

  // The Run's observation, carried back by the next request.
  const auto observations = page_->observations();
  ASSERT_EQ(observations.size(), 1u);
  const Json& seen = observations[0];
  EXPECT_EQ(seen["run_id"], run_id);
  EXPECT_EQ(seen["action"], "test");
  EXPECT_EQ(seen["pipeline"], false);
  EXPECT_EQ(seen["install_dependencies"], false);
  EXPECT_EQ(seen["outcome"]["status"], "COMPLETED");
  EXPECT_EQ(seen["outcome"]["exitCode"], 0);
  EXPECT_EQ(seen["phases"], Json::array({"confirm", "running", "finished"}));
  EXPECT_EQ(seen["output_complete"], false);
  EXPECT_TRUE(seen["web_check"].is_null());
  EXPECT_EQ(seen["snapshot_policy"], "SOURCE_EXCEPT_CARGO_LOCK_V1");
  EXPECT_EQ(seen["before_snapshot_hash"], seen["after_snapshot_hash"]);
  // Every source went to the service: the sources it was not sent hash as none, before and after.
  EXPECT_EQ(seen[kBeforeUnsentSourcesHash], unsent_sources_hash(nullptr));
  EXPECT_EQ(seen[kAfterUnsentSourcesHash], unsent_sources_hash(nullptr));

  auto [again, second] =
      page_->call(2, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, 2));
  ASSERT_TRUE(again) << second;
  const auto later = prepare_bodies();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_TRUE(core::equal(later[1]["execution_observations"], Json::array({seen})));
}

TEST_F(StartRuntime, APythonRunTakesInputLinesAndEndsWithItsExitCode) {
  grant_planned("run");
  const std::string run_id = core::new_uuid_v4();
  page_->start(1, "start_runtime", page_->start_args(run_id, "run", {"a", "b c"}, 1));
  ASSERT_TRUE(page_->wait_for_output(1, "stdout", "args:"));

  const std::string id = page_->project_id();
  auto [first_ok, first] =
      page_->call(2, "runtime_input", {{"runId", run_id}, {"projectId", id}, {"text", "สวัสดี line"}});
  ASSERT_TRUE(first_ok) << first;
  ASSERT_TRUE(page_->wait_for_output(1, "stdout", "first: สวัสดี line"));
  auto [second_ok, second] =
      page_->call(3, "runtime_input", {{"runId", run_id}, {"projectId", id}, {"text", "two"}});
  ASSERT_TRUE(second_ok) << second;

  auto [ok, reply] = page_->reply(1);
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "COMPLETED");
  EXPECT_EQ(reply["exitCode"], 3);
  const std::string expected = "args: ['a', 'b c']\nfirst: สวัสดี line\nsecond: two\n";
  EXPECT_EQ(page_->output(1, "stdout"), expected);
  EXPECT_EQ(reply["stdoutBytes"], expected.size());
  EXPECT_EQ(reply["stderrBytes"], 0);
  EXPECT_EQ(reply["encodingReplacements"], 0);

  const auto events = page_->run_events(1);
  EXPECT_TRUE(testing::numbered_without_gaps(events, run_id));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["text"], "confirm");
  EXPECT_EQ(events.back()["text"], "finished");

  // "a" and "b c": two arguments of four bytes, their texts nowhere in the body.
  const auto bodies = prepare_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["argument_count"], 2);
  EXPECT_EQ(bodies[0]["argument_bytes"], 4);
  EXPECT_EQ(bodies[0]["arguments_have_nul"], false);
  EXPECT_EQ(service_.requests()[0].body.find("b c"), std::string::npos);

  const auto observations = page_->observations();
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0]["outcome"]["exitCode"], 3);
}

TEST_F(StartRuntime, ASecondStartWhileOneRunsIsRefusedAndStopEndsTheRun) {
  grant_planned("run");
  const std::string run_id = core::new_uuid_v4();
  page_->start(1, "start_runtime", page_->start_args(run_id, "run", {}, 1));
  ASSERT_TRUE(page_->wait_for_output(1, "stdout", "args:"));

  auto [busy_ok, busy] =
      page_->call(2, "start_runtime", page_->start_args(core::new_uuid_v4(), "run", {}, 2));
  EXPECT_FALSE(busy_ok);
  EXPECT_EQ(busy, "กำลัง Build/Test/Run กรุณาหยุดหรือรอให้เสร็จก่อน Build/Test/Run");
  EXPECT_TRUE(page_->run_events(2).empty());
  EXPECT_EQ(prepare_bodies().size(), 1u);

  auto [stop_ok, stop] = page_->call(3, "stop_runtime", {{"runId", run_id}});
  ASSERT_TRUE(stop_ok) << stop;
  auto [ok, reply] = page_->reply(1);
  ASSERT_TRUE(ok) << reply;
  // The stop was seen while the program ran.
  EXPECT_EQ(reply["status"], "STOPPED");
  EXPECT_EQ(page_->phases(1).back(), "finished");
  EXPECT_FALSE(page_->run_active());
  EXPECT_EQ(page_->observations().at(0)["outcome"]["status"], "STOPPED");
}

TEST_F(StartRuntime, AStopAskedBeforeTheStartCancelsTheRunAfterTheServiceAnswered) {
  grant_planned("run");
  const std::string run_id = core::new_uuid_v4();
  auto [stop_ok, stop] = page_->call(1, "stop_runtime", {{"runId", run_id}});
  ASSERT_TRUE(stop_ok) << stop;

  auto [ok, reply] = page_->call(2, "start_runtime", page_->start_args(run_id, "run", {}, 2));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply, Json::parse(R"({"status":"CANCELLED","exitCode":null,"elapsedMs":0,"stdoutBytes":0,)"
                               R"("stderrBytes":0,"encodingReplacements":0})"));
  EXPECT_EQ(page_->phases(2), std::vector<std::string>{"finished"});
  EXPECT_EQ(prepare_bodies().size(), 1u);
  EXPECT_EQ(page_->observations().at(0)["outcome"]["status"], "CANCELLED");
}

TEST_F(StartRuntime, OperationsThatDoNotFitTheProjectAreRefusedBeforeAnythingStarts) {
  const Json planned = testing::standard_operation(project_.root(), "test");
  Json changed_argument = planned;
  changed_argument["arguments"] = Json::array({"."});
  Json outside = planned;
  outside["required_paths"].push_back("../secret.py");
  struct Case {
    const char* name;
    Json operations;
  };
  const Case cases[] = {
      {"an extra step", Json::array({planned, testing::standard_operation(project_.root(), "run")})},
      {"a changed argument", Json::array({changed_argument})},
      {"a path outside the project", Json::array({outside})},
      {"no operation", Json::array()},
  };
  std::uint64_t call = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grant(c.operations);
    ++call;
    auto [ok, reply] =
        page_->call(call, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, call));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refused_after_answer(reply)) << reply;
    // Not even the question: no phase, no output.
    EXPECT_TRUE(page_->run_events(call).empty()) << page_->run_events(call).size();
    EXPECT_FALSE(page_->run_active());
  }
  EXPECT_EQ(prepare_bodies().size(), std::size(cases));
  // The two lists the record check let through ended in the pipeline with a message, which leaves an
  // observation; the two it refused left none.
  const auto observations = page_->observations();
  ASSERT_EQ(observations.size(), 2u);
  for (const Json& seen : observations) {
    EXPECT_EQ(seen["outcome"], Json::parse(R"({"status":"FAILED","exitCode":null})"));
    EXPECT_EQ(seen["phases"], Json::array());
  }
}

TEST_F(StartRuntime, APickedInputCountsOnlyForItsProjectAndOnlyForARun) {
  grant_planned("test");
  // An input file outside the project, whose path the service never sees.
  const std::string input = (project_.outside() / "numbers.txt").string();
  std::ofstream(input) << "1 2\n";
  auto other = remember_picked_input(*page_->states.runs, "project-other", input);
  ASSERT_TRUE(other.has_value()) << other.error();
  auto [refused_ok, refused] = page_->call(
      1, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, 1, {{"inputId", *other}}));
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(refused, kInputOfAnotherProject);
  EXPECT_TRUE(prepare_bodies().empty());

  // The project's own input reaches the service as a flag; the Test's check then refuses it before
  // the question.
  auto own = remember_picked_input(*page_->states.runs, page_->project_id(), input);
  ASSERT_TRUE(own.has_value()) << own.error();
  auto [ok, reply] = page_->call(2, "start_runtime",
                                 page_->start_args(core::new_uuid_v4(), "test", {}, 2, {{"inputId", *own}}));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(refused_after_answer(reply)) << reply;
  EXPECT_TRUE(page_->run_events(2).empty());
  const auto bodies = prepare_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["has_input"], true);
  EXPECT_EQ(service_.requests()[0].body.find("numbers.txt"), std::string::npos);
}

TEST_F(StartRuntime, AProjectChangedWhileTheServiceAnsweredIsRefused) {
  grant(Json::array({testing::standard_operation(project_.root(), "test")}),
        [this](const Json&) { project_.write("notes.txt", "saved while the service answered\n"); });

  auto [ok, reply] = page_->call(1, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, 1));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(refused_after_answer(reply, kSourceSnapshotChanged)) << reply;
  EXPECT_TRUE(page_->run_events(1).empty());
  EXPECT_TRUE(page_->observations().empty());
  EXPECT_FALSE(page_->run_active());
  EXPECT_EQ((*page_->states.activity->slot.lock())->has_value(), false);
}

// The project folder opened to every user after the service answered: the desktop's own check refuses
// the program at its start, after the question. That is no refusal of the answer: the page gets the
// check's own words as a plain text, and the Run's observation tells the service of no step carried
// out, so its next decision does not call the step failed.
TEST_F(StartRuntime, AProgramRefusedAtItsStartIsTheDesktopsOwnRefusalAndNoFailedStep) {
  const fs::path root = project_.root();
  grant(Json::array({testing::standard_operation(root, "test")}),
        [root](const Json&) { fs::permissions(root, fs::perms::others_write, fs::perm_options::add); });

  auto [ok, reply] = page_->call(1, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, 1));
  fs::permissions(root, fs::perms::others_write, fs::perm_options::remove);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(reply.is_string()) << reply;
  EXPECT_FALSE(reply.get<std::string>().empty());
  EXPECT_EQ(page_->phases(1), std::vector<std::string>{"confirm"});
  const auto observations = page_->observations();
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(run_step_states(observations[0]), Json::object()) << observations[0];
  EXPECT_FALSE(page_->run_active());
}

// The service's answer to the prepare request, refused by the desktop or not an answer it can read:
// the page learns that the service answered; a refusal before the request left stays a plain text.
TEST_F(StartRuntime, APrepareAnswerTheDesktopDoesNotTakeSaysTheServiceAnswered) {
  service_.route(std::string(kRuntimePrepareRoute),
                 fixture::runtime_prepare({.record = {{"run_id", "other"}}}));
  auto [bound_ok, unbound] =
      page_->call(1, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, 1));
  EXPECT_FALSE(bound_ok);
  EXPECT_TRUE(refused_after_answer(unbound)) << unbound;

  fixture::Reply cut;
  cut.header("content-type", "application/json");
  cut.body = {fixture::Step::data(R"({"authority":"SERVER_DESKTOP_RUN)")};
  service_.route(std::string(kRuntimePrepareRoute), [cut](const fixture::RecordedRequest&) { return cut; });
  auto [cut_ok, unreadable] =
      page_->call(2, "start_runtime", page_->start_args(core::new_uuid_v4(), "test", {}, 2));
  EXPECT_FALSE(cut_ok);
  EXPECT_EQ(unreadable["code"], "INVALID_JSON") << unreadable;
  EXPECT_EQ(unreadable["outcome"], "response_received") << unreadable;

  auto [local_ok, local] = page_->call(3, "start_runtime", page_->start_args("not-a-uuid", "test", {}, 3));
  EXPECT_FALSE(local_ok);
  EXPECT_TRUE(local.is_string()) << local;
  EXPECT_TRUE(page_->observations().empty());
}

}  // namespace
}  // namespace kovra::app
