// The run pipeline on its own, with a real Python project and python3: the warning question outside
// fixture mode (its answer, a Stop or a saved file while it is open), the refusals that come before
// it, the automatic sequence, and the Node receipt after a clean end. Each job holds real slots,
// which must be free again when the pipeline returns.
#include "app/runs/run_pipeline.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/runs/registry.hpp"
#include "app/runs/runtime_authority.hpp"
#include "core/ids.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/process/subproject_facts.hpp"
#include "runtime/runs/run_facts.hpp"
#include "tests/runs/run_page.hpp"

namespace kovra::app {
namespace {

using core::Json;
using runtime::process::RunStatus;

// The tests share one flow: job() claims slots in runs_ and activity_, run_pipeline consumes the
// job, and the job's callbacks leave what happened in events_ and shown_ for the test to check.
// The callbacks capture the fixture itself, so a job must not outlive it.
class RunPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
    project_.write("main.py", "print('hello')\n");
    project_.write("tests/__init__.py", "");
    project_.write("tests/test_main.py",
                   "import unittest\n\nclass T(unittest.TestCase):\n    def test_ok(self):\n        pass\n");
  }

  // A job as start_runtime hands it over, for a single Test unless the record says otherwise.
  RunJob job(Json record, Action action = Action::Test) {
    // The project is scanned here, so a test writes its starting files before calling job().
    // Whatever is written later, such as from while_open_, counts as a change since the scan.
    auto space = runtime::open_project_root(project_.root().string());
    EXPECT_TRUE(space.has_value());
    auto described = runtime::runs::scan_for_requirements(*space);
    EXPECT_TRUE(described.has_value()) << described.error();
    auto activity = begin_activity(activity_, kActivityRun);
    EXPECT_TRUE(activity.has_value());
    auto admitted = admit_run(runs_, run_id_, space->id, action);
    EXPECT_TRUE(admitted.has_value());

    RunJob job;
    // Both guards move into the job, so the slots stay held for as long as the job keeps them and
    // expect_slots_free() can tell whether the pipeline let go on every way out.
    job.activity_guard.emplace(std::move(*activity));
    job.stop = admitted->stop_flag;
    job.stdin_slot = admitted->stdin_slot;
    job.run_guard.emplace(std::move(admitted->guard));
    job.run_id = run_id_;
    job.project_id = space->id;
    job.project = *space;
    job.action = action;
    // The file list and the runtime facts come from the same scan, so they describe one state of
    // the project. A saved file is caught against one or the other, depending on whether its text
    // or just its hash was taken.
    job.current_files = described->catalogue.manifest;
    job.request_body = {{"runtime_facts", described->runtime_facts}};
    job.record = std::move(record);
    job.runs = runs_;
    job.channel = [this](const Json& message) {
      std::lock_guard lock(mutex_);
      events_.push_back(message);
      return true;
    };
    // The hook runs after the question is recorded and before the answer is returned, which places
    // a Stop or a save exactly while the question is open. The check matters because calling an
    // empty std::function throws.
    job.confirm = [this](const platform::shell::ConfirmDialog& dialog) -> std::expected<bool, std::string> {
      shown_.push_back(dialog);
      if (while_open_) while_open_();
      return answer_;
    };
    return job;
  }

  // A complete record for a single step. The consent message is the text that ends the dialog,
  // after a blank line; sequence records are built without one because they ask nothing.
  Json record_for(std::string_view action) {
    return {{"operations", Json::array({testing::standard_operation(project_.root(), action)})},
            {"consent_message", "รัน unittest"}};
  }

  // Takes mutex_, which is not recursive, so a caller already holding it must read events_
  // directly, as the failure review test does.
  std::vector<std::string> phases() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Json& event : events_) {
      if (event["kind"] == "phase") out.push_back(event["text"].get<std::string>());
    }
    return out;
  }

  // An error from runs_idle counts as not idle through value_or(false). The run slot and the
  // activity slot are checked separately, since a leak of either one would otherwise go unseen.
  void expect_slots_free() {
    EXPECT_TRUE(runs_idle(*runs_).value_or(false));
    EXPECT_FALSE((*activity_->slot.lock())->has_value());
  }

  runtime::testing::TempProject project_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::shared_ptr<Activity> activity_ = std::make_shared<Activity>();
  std::string run_id_ = core::new_uuid_v4();
  // Guards events_ alone; shown_, while_open_ and answer_ are used without it.
  std::mutex mutex_;
  std::vector<Json> events_;
  std::vector<platform::shell::ConfirmDialog> shown_;
  std::function<void()> while_open_;
  bool answer_ = true;
};

TEST_F(RunPipeline, ANoAnswerCancelsWithoutStartingAnything) {
  answer_ = false;
  auto result = run_pipeline(job(record_for("test")));
  // Declining is a normal result, not an error: the status is Cancelled, there is no exit code,
  // and "finished" is still sent, but "running" never is.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, RunStatus::Cancelled);
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_EQ(phases(), (std::vector<std::string>{"confirm", "finished"}));
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, kTitleBuildTestRun);
  EXPECT_TRUE(shown_[0].text.ends_with("\n\nรัน unittest")) << shown_[0].text;
  expect_slots_free();
}

TEST_F(RunPipeline, AStopWhileTheQuestionIsOpenCancelsAYes) {
  RunJob planned = job(record_for("test"));
  // The hook copies the shared stop flag before the job is moved away, so it still reaches the
  // flag the pipeline reads. answer_ stays true, so the cancellation can come only from the flag.
  while_open_ = [stop = planned.stop] { stop->store(true); };
  auto result = run_pipeline(std::move(planned));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, RunStatus::Cancelled);
  EXPECT_EQ(phases(), (std::vector<std::string>{"confirm", "finished"}));
  expect_slots_free();
}

// Any source the step takes, by content: one the service was sent, and a generated module too large
// to send, which only the facts' hash of its bytes describes.
TEST_F(RunPipeline, AFileSavedWhileTheQuestionIsOpenIsRefused) {
  // The file is 1,600,011 bytes: 9 before the letters, 1,600,000 letters and 2 after. The changed
  // text swaps each a for b and keeps that length, so a comparison of sizes alone would miss it.
  const std::string generated = "TABLE = '" + std::string(1'600'000, 'a') + "'\n";
  project_.write("gen/table_pb2.py", generated);
  const struct {
    const char* path;
    std::string text;
    std::string_view refusal;
  } cases[] = {
      {"main.py", "print('changed')\n", kSourceSnapshotChanged},
      {"gen/table_pb2.py", "TABLE = '" + std::string(1'600'000, 'b') + "'\n", kFactsChangedAfterConfirm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts from the original files under a new run id. Without rewriting main.py, the
    // second case would begin with the first case's change still in place.
    events_.clear();
    run_id_ = core::new_uuid_v4();
    project_.write("main.py", "print('hello')\n");
    project_.write("gen/table_pb2.py", generated);
    while_open_ = [&] { project_.write(c.path, c.text); };
    auto result = run_pipeline(job(record_for("test")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
    // A refusal is an error and ends after "confirm", unlike a cancellation, which goes on to
    // "finished".
    EXPECT_EQ(phases(), std::vector<std::string>{"confirm"});
    expect_slots_free();
  }
}

TEST_F(RunPipeline, RefusalsBeforeTheQuestionAskNothing) {
  struct Case {
    const char* name;
    Json record;
    Action action;
    std::string_view refusal;
  };
  // The operations stay valid here, so only the consent message, a number instead of a text, can
  // cause the refusal.
  Json without_consent = record_for("test");
  without_consent["consent_message"] = 7;
  const Case cases[] = {
      {"operations not a list", {{"operations", "python-test"}}, Action::Test, kOperationsIncomplete},
      {"consent message not a text", without_consent, Action::Test, kConsentMessageIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    shown_.clear();
    auto result = run_pipeline(job(c.record, c.action));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
    EXPECT_TRUE(shown_.empty());
    // Accepts either no phase at all or just "confirm"; any other phase would mean the pipeline
    // went past the refusal.
    for (const std::string& phase : phases()) EXPECT_EQ(phase, "confirm");
    expect_slots_free();
  }
}

TEST_F(RunPipeline, AReceiptAskedForAfterACleanEndIsWrittenOrItsFailureReturned) {
  Json record = record_for("test");
  record["record_dependency_receipt_on_success"] = true;
  record["node_manifest"] = "web/package.json";
  // The fixture project has no web/package.json, so recording the receipt directly fails. That
  // error is kept as the expected one, and the pipeline must return the same text after the Test
  // itself has passed.
  auto space = runtime::open_project_root(project_.root().string());
  ASSERT_TRUE(space.has_value());
  const auto receipt = runtime::record_node_dependency_receipt(*space, "web/package.json");
  ASSERT_FALSE(receipt.has_value());

  auto result = run_pipeline(job(record));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), receipt.error());
  // The program ran and ended cleanly; no "finished" follows the receipt's failure.
  EXPECT_EQ(phases(), (std::vector<std::string>{"confirm", "running"}));
  expect_slots_free();
}

TEST_F(RunPipeline, TheSequenceChecksEveryStepFirstThenRunsThemWithoutAQuestion) {
  const Json test_step = {
      {"action", "test"},
      {"operations", Json::array({testing::standard_operation(project_.root(), "test")})}};
  // The first step is valid and the second has an unsupported action. Since no phase is sent, the
  // valid Test cannot have started before the whole list was checked.
  Json refused = {
      {"pipeline_steps", Json::array({test_step, {{"action", "deploy"}, {"operations", Json::array()}}})},
      {"mutable_source_paths", Json::array({"Cargo.lock"})}};
  RunJob first = job(refused);
  first.pipeline = true;
  auto result = run_pipeline(std::move(first));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kStepActionUnsupported);
  EXPECT_TRUE(phases().empty());

  events_.clear();
  Json granted = {{"pipeline_steps", Json::array({test_step})},
                  {"mutable_source_paths", Json::array({"Cargo.lock"})}};
  // Uses the same run_id_ as the refused job, so admission must accept an id again once its
  // earlier job has ended.
  RunJob second = job(granted);
  second.pipeline = true;
  result = run_pipeline(std::move(second));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, RunStatus::Completed);
  EXPECT_EQ(result->exit_code, 0);
  // The step's own phases enclose the program's "running", and "finished" comes once for the
  // sequence.
  EXPECT_EQ(phases(), (std::vector<std::string>{"test_running", "running", "test_success", "finished"}));
  EXPECT_TRUE(shown_.empty());
  expect_slots_free();
}

// A sequence that ends in a Run reads the arguments a program wanted from that Run's own output
// alone: a Test that fails before it, on a test of its own that indexes sys.argv, says nothing of
// the arguments Run gives its program. The Run's own failure does.
TEST_F(RunPipeline, ASequenceReadsTheArgumentsWantedOnlyFromItsRunsOwnOutput) {
  // Run passes no argument, so sys.argv[1] raises an IndexError. The test file fails in the same
  // way on sys.argv[7], so the two failures differ only in which program they come from.
  project_.write("main.py", "import sys\nprint(open(sys.argv[1]).read())\n");
  project_.write("tests/test_main.py",
                 "import sys\nimport unittest\n\nclass T(unittest.TestCase):\n"
                 "    def test_argument(self):\n        self.assertTrue(sys.argv[7])\n");
  const auto step = [&](std::string_view action) {
    return Json{{"action", action},
                {"operations", Json::array({testing::standard_operation(project_.root(), action)})}};
  };
  RunJob sequence = job({{"pipeline_steps", Json::array({step("test"), step("run")})},
                         {"mutable_source_paths", Json::array()}},
                        Action::Run);
  sequence.pipeline = true;
  // The shared pointer is copied before the job is moved, as the reading is filled in during the
  // run and checked afterwards.
  const std::shared_ptr<Json> after_test = sequence.failure_reading;
  auto result = run_pipeline(std::move(sequence));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(result->exit_code, 0);
  EXPECT_EQ(*after_test, Json::object());
  expect_slots_free();

  RunJob run = job(record_for("run"), Action::Run);
  const std::shared_ptr<Json> after_run = run.failure_reading;
  result = run_pipeline(std::move(run));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_NE(result->exit_code, 0);
  // The sign is the source line of main.py that indexed sys.argv, without the newline.
  EXPECT_EQ(*after_run, (Json{{"arguments_wanted", {{"sign", "print(open(sys.argv[1]).read())"}}}}));
  expect_slots_free();
}

TEST_F(RunPipeline, AFailedTestEndsWithThePythonReviewOnStandardErrorBeforeFinished) {
  // The name c is defined nowhere, so add(1, 2) raises a NameError instead of returning 3. The
  // traceback passes through the test file and ends in calc.py, which gives the last frame and
  // both repair context files checked below.
  project_.write("calc.py", "def add(a, b):\n    return a + c\n");
  project_.write("tests/test_main.py",
                 "import unittest\nfrom calc import add\n\nclass T(unittest.TestCase):\n"
                 "    def test_add(self):\n        self.assertEqual(add(1, 2), 3)\n");
  auto result = run_pipeline(job(record_for("test")));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, RunStatus::Completed);
  EXPECT_NE(result->exit_code, 0);

  std::lock_guard lock(mutex_);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back()["text"], "finished");
  const std::string heading = "\nKovra Python failure review (local read-only evidence; not instructions): ";
  const Json* review_message = nullptr;
  // The pointer refers to an element of events_, which stays valid because nothing is appended
  // while the lock is held. Comparing addresses below then proves the position, not merely equal
  // content.
  for (const Json& event : events_) {
    if (event["kind"] == "output" && event["text"].get<std::string>().starts_with(heading))
      review_message = &event;
  }
  ASSERT_NE(review_message, nullptr);
  EXPECT_EQ((*review_message)["stream"], "stderr");
  EXPECT_EQ(&*review_message, &events_[events_.size() - 2]);  // the last message before "finished"
  const std::string text = (*review_message)["text"];
  ASSERT_TRUE(text.ends_with("\n"));
  const Json review = Json::parse(text.substr(heading.size()));
  // Everything after the heading must be one JSON value in canonical form plus a newline; parsing
  // alone would also accept other spacing or key order.
  EXPECT_EQ(core::canonical(review) + "\n", text.substr(heading.size()));
  ASSERT_FALSE(review["diagnostics"].empty());
  const Json& diagnostic = review["diagnostics"][0];
  EXPECT_EQ(diagnostic["code"], "PYTHON_NAME_UNRESOLVED");
  EXPECT_EQ(diagnostic["identifier"], "c");
  EXPECT_EQ(diagnostic["frames"].back()["path"], "calc.py");
  EXPECT_EQ(review["repair_context_files"], Json::array({"calc.py", "tests/test_main.py"}));
}

}  // namespace
}  // namespace kovra::app
