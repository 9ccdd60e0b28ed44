/*
 * Drives the exit procedure with two scripted states and a manual clock, so a thirty-second wait
 * takes no real time. The harness turns its fakes into steps, and both fakes write to one shared
 * journal. The tests then read that journal, the closing flags and the number of sleeps. The last
 * test stands apart: it starts a real process and expects the final step of an exit to kill it.
 */
#include "app/shutdown.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process/tree.hpp"

#include "core/clock.hpp"

namespace kovra::app {
namespace {

// A state taking part in the exit, scripted by the test: how many idle checks it stays busy for,
// and which of its operations fail.
struct FakeState {
  std::string name;
  bool closing = false;
  // Each idle check that answers "busy" uses up one of these, so the value is also the number of
  // polls this state holds back.
  int busy_checks = 0;
  std::optional<std::string> begin_failure;
  std::optional<std::string> idle_failure;
  // Not owned; it points into the harness, which must outlive the fake.
  std::vector<std::string>* journal;

  // The callbacks capture this, so the fake must stay at its address for as long as the returned
  // step is used.
  ExitStep step() {
    return ExitStep{name,
                    [this]() -> std::expected<void, std::string> {
                      // Written before the failure check, so a refused begin is on record too,
                      // although closing stays false.
                      journal->push_back("begin " + name);
                      if (begin_failure) return std::unexpected(*begin_failure);
                      closing = true;
                      return {};
                    },
                    [this]() -> std::expected<bool, std::string> {
                      if (idle_failure) return std::unexpected(*idle_failure);
                      if (busy_checks > 0) {
                        --busy_checks;
                        return false;
                      }
                      return true;
                    },
                    [this] {
                      journal->push_back("reopen " + name);
                      closing = false;
                    }};
  }
};

struct Harness {
  std::vector<std::string> journal;
  core::ManualClock clock;
  int sleeps = 0;
  // Both fakes keep the address of this harness's journal, so a copied or moved Harness would
  // still write to the old one.
  FakeState api{"api", false, 0, std::nullopt, std::nullopt, &journal};
  FakeState runs{"runs", false, 0, std::nullopt, std::nullopt, &journal};
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  // Keeps a competing guard alive for the whole run; a guard local to the arrange function would
  // free the slot before the procedure starts.
  std::optional<ActivityGuard> held;

  std::expected<ActivityGuard, std::string> run() {
    std::vector<ExitStep> steps{api.step(), runs.step()};
    // Sleeping only moves the clock, so time passes solely between polls and the count of sleeps
    // is exact. The limit keeps its default.
    ExitTiming timing{clock, [this](std::chrono::milliseconds d) {
                        ++sleeps;
                        clock.advance(d);
                      }};
    return run_exit_procedure(steps, activity, timing);
  }
};

TEST(ExitProcedure, IdleWorkSucceedsAtOnceHoldingTheSlotWithFlagsSet) {
  Harness h;
  auto guard = h.run();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(h.sleeps, 0);
  EXPECT_TRUE(h.api.closing);
  EXPECT_TRUE(h.runs.closing);
  // The guard from the run is still in scope here, which is why the slot is refused. The text
  // names the holder first and the refused operation last.
  auto refused = begin_activity(h.activity, kActivitySave);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "กำลัง ปิดแอป กรุณาหยุดหรือรอให้เสร็จก่อน Save");
}

TEST(ExitProcedure, WaitsInFortyMillisecondStepsUntilWorkEnds) {
  Harness h;
  h.api.busy_checks = 3;   // a request still in flight for three checks
  h.runs.busy_checks = 2;  // then a run for two more
  ASSERT_TRUE(h.run().has_value());
  // A poll stops at the first busy step, so the counts add up instead of overlapping: polls 1 to 3
  // use up api, polls 4 and 5 use up runs, and poll 6 succeeds after 3 + 2 = 5 sleeps.
  EXPECT_EQ(h.sleeps, 5);
}

TEST(ExitProcedure, FailuresAndWhatTheyUndo) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string text;
    std::vector<std::string> journal;
    bool api_closing, runs_closing;
  };
  // The second step is reopened even when its own begin refused, so reopen must be harmless on a
  // flag that was never set.
  const std::vector<std::string> both{"begin api", "begin runs", "reopen runs", "reopen api"};
  // In the last case both states are idle from the first poll; only the taken slot keeps the
  // procedure waiting until the limit.
  const Case cases[] = {
      {"first step refuses: nothing undone",
       [](Harness& h) { h.api.begin_failure = "กำลังเตรียมปิดแอปอยู่แล้ว"; },
       "กำลังเตรียมปิดแอปอยู่แล้ว",
       {"begin api"},
       false,
       false},
      {"second step refuses: both reopened, last first",
       [](Harness& h) { h.runs.begin_failure = "Runtime ไม่พร้อม"; }, "Runtime ไม่พร้อม", both, false, false},
      {"a state check fails during the wait", [](Harness& h) { h.runs.idle_failure = "Runtime ไม่พร้อม"; },
       "Runtime ไม่พร้อม", both, false, false},
      {"another operation holds the slot past the limit",
       [](Harness& h) { h.held = *begin_activity(h.activity, kActivitySave); },
       std::string(kWorkStillRunning), both, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    auto result = h.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(h.journal, c.journal);
    EXPECT_EQ(h.api.closing, c.api_closing);
    EXPECT_EQ(h.runs.closing, c.runs_closing);
  }
}

TEST(ExitProcedure, ChecksOnceMoreAtTheDeadlineBeforeGivingUp) {
  const int steps_to_deadline = static_cast<int>(kExitWaitLimit / kExitPollStep);  // 750
  struct Case {
    int busy_checks;
    bool succeeds;
  };
  // Work that ends exactly at the deadline is still seen; one check later is too late.
  for (const Case& c : {Case{steps_to_deadline, true}, Case{steps_to_deadline + 1, false}}) {
    Harness h;
    h.api.busy_checks = c.busy_checks;
    auto result = h.run();
    EXPECT_EQ(result.has_value(), c.succeeds) << c.busy_checks;
    // Poll n runs after n - 1 sleeps, so poll 751 falls on the deadline, 750 x 40 ms = 30 s. With
    // 750 busy checks that poll finds the work ended; with 751 it is still busy and the procedure
    // gives up without another sleep.
    EXPECT_EQ(h.sleeps, steps_to_deadline);
  }
}

TEST(ExitProcedure, TheExitEndsEveryRunStillGoing) {
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  platform::process::SpawnRequest request;
  request.program = "/bin/sleep";
  // Far longer than the five-second wait below, so an exit seen there cannot be the program ending
  // by itself.
  request.arguments = {"60"};
  request.working_dir = "/";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = platform::process::spawn_tree(request);
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ((*tree)->poll_child().kind, platform::process::ChildState::Running);
  end_runs_at_exit();
  const auto state = (*tree)->wait_child(std::chrono::seconds(5));
  EXPECT_EQ(state.kind, platform::process::ChildState::Exited);
  // A death by signal is reported as an exit with 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(state.exit_code, 128 + SIGKILL);
}

}  // namespace
}  // namespace kovra::app
