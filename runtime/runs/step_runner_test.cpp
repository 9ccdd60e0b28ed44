/*
 * Starts short real programs, shell scripts or a test helper, through the step sequence and
 * through single requests, and compares the result, the phase messages and the files left behind.
 * Sequence owns what one run shares: the project folder, the stop flag, the input slot and a sink
 * whose emitter records messages in order. A test takes its checks from the untouched project
 * first, then runs the steps, then reads the phases. The file ran.txt is the witness in many
 * tests: it exists only if a program that should be held back was started after all.
 */
#include "runtime/runs/step_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/process/test_support.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

using process::Action;
using process::RunCommand;
using process::RunStatus;
using testing_process::private_helper;

// The working folder is the project folder in these tests, so a script's relative path such as
// ran.txt lands where the test looks for it.
RunCommand program(std::string path, std::vector<std::string> arguments, Action action, std::string folder) {
  RunCommand command;
  command.program = std::move(path);
  command.arguments = std::move(arguments);
  command.working_dir = std::move(folder);
  command.action = action;
  return command;
}

// A project folder with one source file, the plan's view of it, and the run's channel and sink.
struct Sequence {
  fixture::Folder folder;
  std::optional<ProjectSpace> project;
  std::mutex mutex;
  std::vector<core::Json> messages;
  // Called with the mutex held, so a hook may set a flag but must not lock the mutex again. It
  // starts as a function that does nothing because calling an empty std::function throws.
  std::function<void(const core::Json&)> on_message = [](const core::Json&) {};
  RunEventSink sink;
  process::StdinSlot stdin_slot;
  process::StopFlag stop{false};

  Sequence() {
    // The source must exist before the project is opened and scanned: later tests change or remove
    // it to make the project differ from its snapshot.
    folder.write("app.py", "print('hello')\n");
    project = *open_project_root(folder.path());
    // The callback keeps a pointer to this object, so a Sequence has to stay where it was built.
    // Its answer true means the page still takes messages; a false answer ends the sequence.
    sink.emitter = std::make_shared<RunOutputEmitter>("run-1", [this](const core::Json& message) {
      std::lock_guard lock(mutex);
      messages.push_back(message);
      on_message(message);
      return true;
    });
    sink.run_output_count = 0;
  }

  RunCommand sh(std::string script, Action action) {
    return program("/bin/sh", {"-c", std::move(script)}, action, folder.path());
  }
  RunCommand helper(std::vector<std::string> steps, Action action) {
    return program(private_helper(), std::move(steps), action, folder.path());
  }

  // The checks as they stand now: the plan was made from the project as it is.
  StepChecks checks(std::vector<std::string> mutable_paths = {}, core::Json decision = core::Json::object()) {
    auto scan = scan_project_space(*project);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_TRUE(scan.has_value());
    auto facts = process::collect_runtime_facts(*project);
    EXPECT_TRUE(facts.has_value());
    // The mutable paths are left out of the snapshot, so a step may write them without the project
    // counting as changed. The facts are stored under their own key, where a test can alter the
    // planned side.
    return StepChecks{*project, mutable_paths, source_snapshot_without(scan->manifest, mutable_paths),
                      std::move(decision), core::Json{{"runtime_facts", *facts}}};
  }

  std::expected<process::RunResult, std::string> run(std::vector<PlannedStep> steps,
                                                     const StepChecks& checks) {
    // This context has no web review callbacks, so tests that have a Run step build their own and
    // call run_pipeline_steps directly.
    StepRunContext context{sink, stdin_slot};
    return run_pipeline_steps(std::move(steps), stop, checks, context);
  }

  // Picks the phase messages out of those recorded, program output left aside. It reads without
  // the lock, so call it once the run has returned.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m["kind"] == "phase") out.push_back(m["text"]);
    return out;
  }
};

PlannedStep step(Action action, RunCommand request) { return PlannedStep{action, std::move(request)}; }

// A braced list would copy the step into the vector; push_back moves it.
std::vector<PlannedStep> only(PlannedStep planned) {
  std::vector<PlannedStep> steps;
  steps.push_back(std::move(planned));
  return steps;
}

TEST(RunSteps, AnEmptyListIsCancelledWithoutAMessage) {
  Sequence s;
  auto result = s.run({}, s.checks());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, RunStatus::Cancelled);
  EXPECT_EQ(result->exit_code, std::nullopt);
  // One sum covers three counters: no time was spent and no byte was read from either stream.
  EXPECT_EQ(result->elapsed_ms + result->stdout_bytes + result->stderr_bytes, 0u);
  EXPECT_TRUE(s.messages.empty());
}

TEST(RunSteps, AStopBeforeTheFirstStepCancelsIt) {
  Sequence s;
  s.stop = true;
  auto result = s.run(only(step(Action::Build, s.sh("echo never > ran.txt", Action::Build))), s.checks());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, RunStatus::Cancelled);
  // No build_running comes first: the stop is seen before the step is announced, not only before
  // its program starts.
  EXPECT_EQ(s.phases(), std::vector<std::string>{"build_stopped"});
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
}

// The first step writes 3 bytes to stdout and succeeds, the second writes 2 to stderr and exits
// with 1, and the third must not start. The totals are therefore 3 and 2, with the exit code of
// the step that failed.
TEST(RunSteps, TheFirstStepThatFailsEndsTheSequenceWithTheSums) {
  Sequence s;
  std::vector<PlannedStep> steps;
  steps.push_back(step(Action::Build, s.sh("printf abc", Action::Build)));
  steps.push_back(step(Action::Test, s.sh("printf de >&2; exit 1", Action::Test)));
  steps.push_back(step(Action::Test, s.sh("echo never > ran.txt", Action::Test)));
  auto result = s.run(std::move(steps), s.checks());
  ASSERT_TRUE(result) << result.error();
  // Completed says only that the program ended by itself; the failure is in the exit code.
  EXPECT_EQ(result->status, RunStatus::Completed);
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->stdout_bytes, 3u);
  EXPECT_EQ(result->stderr_bytes, 2u);
  // A started step sends its own running phase, then a plain "running", then its outcome.
  EXPECT_EQ(s.phases(), (std::vector<std::string>{"build_running", "running", "build_success", "test_running",
                                                  "running", "test_error"}));
  // The numbers start at 0 and go on across steps without a gap, output messages included, because
  // one emitter serves the whole sequence.
  for (std::size_t n = 0; n < s.messages.size(); ++n) EXPECT_EQ(s.messages[n]["sequence"], n);
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
}

TEST(RunSteps, FilesChangedOutsideTheMutablePathsStopTheSequence) {
  struct Case {
    const char* what;
    const char* build;
    std::vector<std::string> mutable_paths;
    bool goes_on;
  };
  for (const Case& c : {
           Case{"a new file at a mutable path", "echo x > notes.txt", {"notes.txt"}, true},
           Case{"a new file", "echo x > notes.txt", {}, false},
           Case{"a changed source", "echo y >> app.py", {}, false},
           Case{"a removed source", "rm app.py", {}, false},
       }) {
    Sequence s;
    std::vector<PlannedStep> steps;
    steps.push_back(step(Action::Build, s.sh(c.build, Action::Build)));
    // This step would succeed if started, so a test_error can come only from the comparison made
    // before it.
    steps.push_back(step(Action::Test, s.sh("true", Action::Test)));
    auto result = s.run(std::move(steps), s.checks(c.mutable_paths));
    if (c.goes_on) {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      EXPECT_EQ(s.phases().back(), "test_success") << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), kProjectFilesChanged) << c.what;
      // The build keeps its success and the next step carries the error: build_running, running,
      // build_success, test_error.
      EXPECT_EQ(s.phases().back(), "test_error") << c.what;
      EXPECT_EQ(s.phases().size(), 4u) << c.what;  // the test step never started
    }
  }
}

TEST(RunSteps, RuntimeFactsMayDifferOnlyWhereTheDecisionSaysSo) {
  Sequence s;
  // The decision names the fact by a dotted path inside the runtime facts. Without that entry the
  // same difference is an error, as the second half shows.
  StepChecks moved = s.checks({}, core::Json{{"mutable_observation_paths", {"observations.standard"}}});
  // The planned record is altered rather than the machine, so the facts collected at the step no
  // longer equal it.
  moved.facts_record["runtime_facts"]["observations"]["standard"] = "planned before a change";
  auto result = s.run(only(step(Action::Build, s.sh("true", Action::Build))), moved);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(s.phases().back(), "build_success");

  Sequence t;
  StepChecks changed = t.checks();
  changed.facts_record["runtime_facts"]["observations"]["standard"] = "planned before a change";
  result = t.run(only(step(Action::Build, t.sh("echo never > ran.txt", Action::Build))), changed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kRuntimeFactsChanged);
  // The facts are compared before the first step too, and before it is announced, so build_error
  // is the only phase.
  EXPECT_EQ(t.phases(), std::vector<std::string>{"build_error"});
  EXPECT_FALSE(std::filesystem::exists(t.folder.file("ran.txt")));
}

TEST(RunSteps, ARunStepIsReviewedAndFailsWhenItsWebCheckDidNotPass) {
  Sequence s;
  auto links = std::make_shared<OutputLinkState>();
  std::optional<core::Json> web_check = core::Json{{"status", "INCOMPLETE"}};
  StepRunContext context{s.sink, s.stdin_slot};
  // The test keeps its own pointer to the link state, so it can read what the run reported after
  // the run has ended.
  context.start_web_review = [&]() -> std::expected<std::shared_ptr<OutputLinkState>, std::string> {
    return links;
  };
  context.web_check = [&] { return web_check; };
  auto result =
      run_pipeline_steps(only(step(Action::Run, s.sh("echo 'at http://localhost:5173/'", Action::Run))),
                         s.stop, s.checks(), context);
  ASSERT_TRUE(result) << result.error();
  // The script itself exits with 0. The web check's INCOMPLETE overrides that: the result is
  // Failed and carries no exit code, so nobody can read it as a success.
  EXPECT_EQ(result->status, RunStatus::Failed);
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_EQ(s.phases().back(), "run_error");
  // The program's output reached the review's link finder.
  auto found = links->lock();
  ASSERT_EQ((*found)->reported.size(), 1u);
  EXPECT_EQ(api::serialize_url((*found)->reported[0]), "http://localhost:5173/");
}

TEST(RunSteps, ASecondRunStepFindsThePreviewAuthorityTaken) {
  Sequence s;
  int reviews = 0;
  StepRunContext context{s.sink, s.stdin_slot};
  context.start_web_review = [&]() -> std::expected<std::shared_ptr<OutputLinkState>, std::string> {
    // The counter is compared before it grows: the first call sees 0 and gets a link state, the
    // second sees 1 and is refused.
    if (reviews++ > 0) return std::unexpected(std::string(kPreviewAuthorityConsumed));
    return std::make_shared<OutputLinkState>();
  };
  context.web_check = [] { return std::optional<core::Json>(); };  // no check left: the Run stands
  std::vector<PlannedStep> steps;
  steps.push_back(step(Action::Run, s.sh("true", Action::Run)));
  steps.push_back(step(Action::Run, s.sh("echo never > ran.txt", Action::Run)));
  auto result = run_pipeline_steps(std::move(steps), s.stop, s.checks(), context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPreviewAuthorityConsumed);
  // The second run_running is followed by run_error with no plain "running" between: the review is
  // requested after the step is announced but before its program starts.
  EXPECT_EQ(s.phases(),
            (std::vector<std::string>{"run_running", "running", "run_success", "run_running", "run_error"}));
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
}

TEST(RunSteps, AClosedPageEndsTheSequenceBeforeTheNextStep) {
  Sequence s;
  bool closed = false;
  // This emitter replaces the recording one, so messages stays empty and the test can judge only
  // by the error and the missing file.
  s.sink.emitter = std::make_shared<RunOutputEmitter>("run-1", [&](const core::Json& m) {
    // The page closes on the build's last phase, so the build has succeeded and only the step
    // after it is held back.
    if (m["text"] == "build_success") closed = true;
    return !closed;
  });
  std::vector<PlannedStep> steps;
  steps.push_back(step(Action::Build, s.sh("true", Action::Build)));
  steps.push_back(step(Action::Test, s.sh("echo never > ran.txt", Action::Test)));
  auto result = s.run(std::move(steps), s.checks());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kScreenClosedAfterStep);
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
}

// The companions of a Build run one after another, each waiting for a clean end of the one before.
TEST(RunRequest, CompanionsRunOnlyAfterACleanEnd) {
  for (int first_exit : {0, 2}) {
    Sequence s;
    RunCommand request = s.sh("printf ab; exit " + std::to_string(first_exit), Action::Build);
    request.companions.push_back(s.sh("printf cde > ran.txt; printf fg", Action::Build));
    auto result = execute_run_request(std::move(request), s.stop, s.stdin_slot, s.sink);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, first_exit);
    EXPECT_EQ(std::filesystem::exists(s.folder.file("ran.txt")), first_exit == 0);
    // "cde" goes to the file and is not counted. With exit 0 the sum is "ab" plus "fg", 4 bytes;
    // with exit 2 the companion never starts and "ab" alone gives 2.
    EXPECT_EQ(result->stdout_bytes, first_exit == 0 ? 4u : 2u);
  }
}

TEST(RunRequest, AStopThatKeepsCompanionsFromStartingIsNoSuccess) {
  Sequence s;
  // The first program ends cleanly; its last, unfinished character reaches the page only after its
  // end, and that is when the user stops the run.
  s.on_message = [&](const core::Json& m) {
    // These bytes are U+FFFD, shown in place of the character that E0 opens and nothing completes.
    if (m["kind"] == "output" && m["text"] == "\xef\xbf\xbd") s.stop = true;
  };
  RunCommand request = s.helper({"outx:e0"}, Action::Build);
  request.companions.push_back(s.sh("echo never > ran.txt", Action::Build));
  std::vector<PlannedStep> steps;
  steps.push_back(step(Action::Build, std::move(request)));
  steps.push_back(step(Action::Test, s.sh("true", Action::Test)));
  auto result = s.run(std::move(steps), s.checks());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, RunStatus::Cancelled);
  // The first program's exit code 0 is withheld. Passed on, it would make the build look finished
  // and let the Test step start although a companion never ran.
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_EQ(s.phases().back(), "build_stopped");
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
}

TEST(RunRequest, TheProgramsOfOneRequestShareOneOutputBudget) {
  Sequence s;
  RunCommand request = s.helper({"out:4194000"}, Action::Build);
  // 4194000 and 304 bytes make 4194304, which still fits; the single byte after the sleep is the
  // first one too many. The final pause keeps the program from ending by itself, so the limit has
  // to end it.
  request.companions.push_back(s.helper({"out:304", "sleep:100", "out:1", "pause"}, Action::Build));
  request.companions.push_back(s.sh("echo never > ran.txt", Action::Build));
  auto result = execute_run_request(std::move(request), s.stop, s.stdin_slot, s.sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, RunStatus::OutputLimit);
  // The test never sets the flag: passing the limit does, which also keeps the last companion from
  // starting.
  EXPECT_TRUE(s.stop.load());
  EXPECT_EQ(result->stdout_bytes, 4194305u);  // the runner counted the byte the budget refused
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
}

TEST(RunRequest, AStopEndsTheWholeTreeOfARunItsDaemonIncluded) {
  Sequence s;
  const std::string daemon_file = s.folder.file("daemon.pid");
  std::expected<process::RunResult, std::string> result = std::unexpected("not ended");
  std::atomic<bool> ended{false};
  // The call blocks until the run ends, so it needs its own thread. The result is written before
  // the flag is set, and the test reads it only after joining.
  std::thread runner([&] {
    result = execute_run_request(s.helper({"daemon:" + daemon_file, "pause"}, Action::Run), s.stop,
                                 s.stdin_slot, s.sink);
    ended.store(true);
  });
  // A run that returns without its daemon (its start refused, say) ends the wait at once.
  auto daemon = testing_process::wait_for_number(daemon_file, [&] { return ended.load(); });
  if (!daemon) {
    // The stop comes before the join, which would otherwise wait on a paused program, and the join
    // before FAIL, because destroying a thread that is still joinable terminates the process.
    s.stop = true;
    runner.join();
    FAIL() << "the run's daemon never wrote its process id: " << (result ? "the run ended" : result.error());
  }
  // Without this check the last one would also pass for a daemon that had died before the stop.
  EXPECT_TRUE(testing_process::alive(static_cast<pid_t>(*daemon)));
  s.stop = true;
  runner.join();
  ASSERT_TRUE(result) << result.error();
  // The program was already running, so this is Stopped and not the Cancelled of a step that never
  // started.
  EXPECT_EQ(result->status, RunStatus::Stopped);
  EXPECT_FALSE(testing_process::alive(static_cast<pid_t>(*daemon)));
}

TEST(RunRequest, ARunWithCompanionsIsOneGroup) {
  Sequence s;
  RunCommand request = s.helper({"pause"}, Action::Run);
  // The programs of a Run start together. Were this one to wait for the first, as in a Build, the
  // call would not return, since the first only pauses. Even its exit code 0 counts as a failure
  // of the group.
  request.companions.push_back(s.helper({"exit:0"}, Action::Run));
  auto result = execute_run_request(std::move(request), s.stop, s.stdin_slot, s.sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, RunStatus::Failed);  // one of the pair ended: all were stopped
}

TEST(RunRequest, AHealthStepRunsItsFollowOnOnlyAfterACleanEnd) {
  Sequence s;
  std::string captured;
  RunCommand build = s.sh("echo first; exit 2", Action::Build);
  build.companions.push_back(s.sh("echo never > ran.txt", Action::Build));
  // Output goes to this callback instead of a sink. Its false does not cut the run short, unlike
  // the false of an emitter's callback.
  auto result = run_static_site(std::move(build), s.stop, [&](std::string_view name, std::string_view text) {
    if (name == "stdout") captured += text;
    return false;
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, RunStatus::Completed);
  EXPECT_EQ(result->exit_code, 2);
  EXPECT_EQ(captured, "first\n");
  // The five letters of "first" and the line end.
  EXPECT_EQ(result->stdout_bytes, 6u);
  EXPECT_FALSE(std::filesystem::exists(s.folder.file("ran.txt")));
  EXPECT_TRUE(s.messages.empty());  // nothing reaches a run channel
}

TEST(RunRequest, OnlyAPassedWebCheckPasses) {
  EXPECT_FALSE(review_not_passed(core::Json{{"status", "PASSED"}}));
  // The status must be exactly the string PASSED. Other case, another type, a missing key and a
  // null value all count as not passed, and none of them may throw.
  for (const core::Json& check : {core::Json{{"status", "passed"}}, core::Json{{"status", "FAILED"}},
                                  core::Json{{"status", 1}}, core::Json::object(), core::Json(nullptr)}) {
    EXPECT_TRUE(review_not_passed(check)) << check.dump();
  }
}

}  // namespace
}  // namespace kovra::runtime::runs
