/*
 * Starts groups of real helper processes through run_supervised and checks the one outcome they
 * share and what the caller's sink was given. The argument lists script the helpers, and a
 * recording sink copies each delivery in arrival order, so a test can compare whole streams once
 * the call has returned. The stop flag is the control shared by the test, the sink and the group.
 * It is left set after a run, so each run needs a fresh one.
 */
#include "runtime/process/run_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "core/private_scratch_test.hpp"
#include "platform/process/test_support.hpp"

namespace kovra::runtime::process {
namespace {

using testing_process::private_helper;
using testing_process::ScratchDir;
using testing_process::wait_for_number;

// The label in the notice is the file name of the program, without its folder. Tests compare the
// complete stderr list with this text, so a second notice or a stray line fails them.
const std::string kNotice = "Kovra: kovra_process_helper exited; stopping all frontend/backend processes.\n";

// One call of the sink. The texts are copied because the views point into an event that is gone
// once the sink has returned.
struct Delivery {
  std::string stream;
  std::string text;
  bool operator==(const Delivery&) const = default;
};

RunCommand helper(std::vector<std::string> args) {
  RunCommand command;
  command.program = private_helper();
  command.arguments = std::move(args);
  command.working_dir = kovra::test::empty_test_folder();
  // A Run has no timeout and has its listening ports scanned, so a pausing helper lasts until the
  // stop flag is set.
  command.action = Action::Run;
  return command;
}

struct Group {
  std::expected<RunResult, std::string> result;
  std::vector<Delivery> deliveries;
  // Picks one stream and keeps its order; listener and phase deliveries arrive between the others
  // and would upset an exact comparison.
  std::vector<Delivery> of(std::string_view stream) const {
    std::vector<Delivery> out;
    for (const auto& d : deliveries)
      if (d.stream == stream) out.push_back(d);
    return out;
  }
};

// The sink returns false throughout, so it never asks for a stop: a run ends here through its own
// processes or through the flag.
Group supervise(std::vector<RunCommand> commands, StopFlag& stop, StdinSlot& slot) {
  Group g;
  g.result =
      run_supervised(std::move(commands), stop, slot, [&](std::string_view stream, std::string_view text) {
        g.deliveries.push_back({std::string(stream), std::string(text)});
        return false;
      });
  return g;
}

Group supervise(std::vector<RunCommand> commands, StopFlag& stop) {
  StdinSlot slot;
  return supervise(std::move(commands), stop, slot);
}

// A server is not expected to end, so even exit code 0 fails the run. Zero is then reported as no
// code at all, while 3 is passed on as 3.
TEST(ProcessRunService, ProgramEndingOnItsOwnFailsTheRun) {
  struct Case {
    std::string exit;
    std::optional<std::int32_t> code;
  };
  for (const Case& c : {Case{"exit:0", std::nullopt}, Case{"exit:3", 3}}) {
    StopFlag stop{false};
    Group g = supervise(
        [&] {
          std::vector<RunCommand> v;
          v.push_back(helper({c.exit}));
          return v;
        }(),
        stop);
    ASSERT_TRUE(g.result) << g.result.error();
    EXPECT_EQ(g.result->status, RunStatus::Failed) << c.exit;
    EXPECT_EQ(g.result->exit_code, c.code) << c.exit;
    EXPECT_EQ(g.of("stderr"), (std::vector<Delivery>{{"stderr", kNotice}})) << c.exit;
  }
}

// The sink sets the flag itself after 3 + 4 bytes of stdout and 2 of stderr. Both processes
// therefore report with the flag already set, which is what keeps the notice out and the status at
// Stopped.
TEST(ProcessRunService, UserStopGivesStoppedWithSummedCountsAndNoNotice) {
  StopFlag stop{false};
  StdinSlot slot;
  std::vector<RunCommand> commands;
  commands.push_back(helper({"out:3", "pause"}));
  commands.push_back(helper({"out:4", "err:2", "pause"}));
  Group g;
  std::size_t out = 0;
  std::size_t err = 0;
  g.result =
      run_supervised(std::move(commands), stop, slot, [&](std::string_view stream, std::string_view text) {
        g.deliveries.push_back({std::string(stream), std::string(text)});
        if (stream == "stdout") out += text.size();
        if (stream == "stderr") err += text.size();
        // The user stops the run once both servers have written everything.
        if (out == 7 && err == 2) stop.store(true);
        return false;
      });
  ASSERT_TRUE(g.result) << g.result.error();
  EXPECT_EQ(g.result->status, RunStatus::Stopped);
  EXPECT_FALSE(g.result->exit_code);
  EXPECT_EQ(g.result->stdout_bytes, 7u);
  EXPECT_EQ(g.result->stderr_bytes, 2u);
  EXPECT_EQ(g.of("stderr"), (std::vector<Delivery>{{"stderr", "bb"}}));
  // Each process tree announces "running" once, and the group passes both on unmerged.
  EXPECT_EQ(g.of("phase").size(), 2u);
}

// The second process ends first and sets the flag. When the first then reports Stopped, it adds no
// notice and leaves Failed and code 2 as they are.
TEST(ProcessRunService, BackendEndingStopsTheFrontendWithOneNotice) {
  StopFlag stop{false};
  std::vector<RunCommand> commands;
  commands.push_back(helper({"pause"}));                // frontend
  commands.push_back(helper({"sleep:200", "exit:2"}));  // backend
  Group g = supervise(std::move(commands), stop);
  ASSERT_TRUE(g.result) << g.result.error();
  EXPECT_EQ(g.result->status, RunStatus::Failed);
  EXPECT_EQ(g.result->exit_code, 2);
  EXPECT_EQ(g.of("stderr"), (std::vector<Delivery>{{"stderr", kNotice}}));
}

// The cap is counted over the whole group, here against 5,000,000 bytes of stdout. The chunk that
// crosses it is dropped whole but stays in the total, so later output is dropped too, and the
// Stopped results that follow do not replace OutputLimit.
TEST(ProcessRunService, GroupOutputLimitDropsLaterOutputAndSticks) {
  StopFlag stop{false};
  std::vector<RunCommand> commands;
  commands.push_back(helper({"out:2500000", "pause"}));
  commands.push_back(helper({"out:2500000", "pause"}));
  Group g = supervise(std::move(commands), stop);
  ASSERT_TRUE(g.result) << g.result.error();
  EXPECT_EQ(g.result->status, RunStatus::OutputLimit);
  std::size_t delivered = 0;
  for (const auto& d : g.of("stdout")) delivered += d.text.size();
  EXPECT_LE(delivered, kOutputCap);
  EXPECT_GT(delivered, 0u);
  // Nothing but listener updates passes once the limit has been crossed, the notice included.
  EXPECT_TRUE(g.of("stderr").empty());
}

TEST(ProcessRunService, ListenerTextsAreMergedInProcessOrder) {
  ScratchDir dir;
  StopFlag stop{false};
  // Each step waits for the test to have seen the previous one, so slow scans cannot reorder them:
  // the first process listens (A), then the second (B), then the first ends on its own.
  std::vector<RunCommand> commands;
  commands.push_back(
      helper({"listen4:127.0.0.1:" + dir.file("a"), "waitfile:" + dir.file("both"), "exit:0"}));
  commands.push_back(
      helper({"waitfile:" + dir.file("first"), "listen4:127.0.0.1:" + dir.file("b"), "pause"}));
  Group g;
  // The temporary input slot lives until the end of this full expression, and so outlasts the
  // process threads that use it.
  g.result = run_supervised(
      std::move(commands), stop, *std::make_unique<StdinSlot>(),
      [&](std::string_view stream, std::string_view text) {
        g.deliveries.push_back({std::string(stream), std::string(text)});
        // Text without a line break means that one process listens and releases the second; a line
        // break means that both do and lets the first exit. Creating "first" again later is
        // harmless.
        if (stream == "listener" && !text.empty()) {
          std::ofstream(dir.file(text.find('\n') == std::string_view::npos ? "first" : "both")) << "";
        }
        return false;
      });
  ASSERT_TRUE(g.result) << g.result.error();
  auto a = "127.0.0.1:" + std::to_string(*wait_for_number(dir.file("a")));
  auto b = "127.0.0.1:" + std::to_string(*wait_for_number(dir.file("b")));
  // A scan may see the first process's socket gone just before its end is reported; that repeats
  // the same merged text once, which is not a change.
  auto listeners = g.of("listener");
  listeners.erase(std::unique(listeners.begin(), listeners.end()), listeners.end());
  // Slots are joined by process index and empty ones skipped. The end of the first process clears
  // its slot and leaves b alone; the end of the second leaves the empty text.
  EXPECT_EQ(listeners, (std::vector<Delivery>{
                           {"listener", a}, {"listener", a + "\n" + b}, {"listener", b}, {"listener", ""}}));
  EXPECT_EQ(g.result->status, RunStatus::Failed);
}

TEST(ProcessRunService, StartErrorOfSecondProcessStopsTheFirstAndIsReturned) {
  StopFlag stop{false};
  std::vector<RunCommand> commands;
  commands.push_back(helper({"pause"}));
  commands.push_back(helper({}));
  commands.back().program = "/nonexistent/kovra-backend";
  Group g = supervise(std::move(commands), stop);
  ASSERT_FALSE(g.result);
  // A start error is returned in place of a result, though the first process was stopped normally.
  // It names only the file, not its folder.
  EXPECT_EQ(g.result.error(), "เปิด kovra-backend ไม่สำเร็จ (No such file or directory) ยังไม่เริ่มรัน");
  EXPECT_TRUE(stop.load());
}

TEST(ProcessRunService, ProgramInputReachesOnlyTheFirstProcess) {
  StopFlag stop{false};
  StdinSlot slot;
  std::atomic<bool> ended{false};
  // Polls for up to 4000 × 5 ms, about 20 seconds, until the first process's input is open. The
  // lock is released before each sleep, or the runner could not put the pipe into the slot.
  std::thread writer([&] {
    // A group that returned without opening the input (a refused start) ends the wait.
    for (int i = 0; i < 4000 && !ended.load(); ++i) {
      {
        auto locked = slot.lock();
        if ((*locked)->has_value()) {
          EXPECT_EQ(::write((*locked)->value().get(), "hello\n", 6), 6);
          (*locked)->reset();  // closing input ends the first (echo) process
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<RunCommand> commands;
  commands.push_back(helper({"echo"}));
  commands.push_back(helper({"echo"}));
  Group g = supervise(std::move(commands), stop, slot);
  // Must come before the join, or a group that never opened its input would keep the writer
  // polling to its limit.
  ended.store(true);
  writer.join();
  ASSERT_TRUE(g.result) << g.result.error();
  // One "hello" shows that the second echo received nothing; its own input stays open until the
  // group is stopped.
  EXPECT_EQ(g.of("stdout"), (std::vector<Delivery>{{"stdout", "hello\n"}}));
  EXPECT_EQ(g.result->status, RunStatus::Failed);
}

TEST(ProcessRunService, ThrowingSinkStopsAndJoinsTheGroupBeforeTheExceptionGoesOn) {
  StopFlag stop{false};
  StdinSlot slot;
  std::vector<RunCommand> commands;
  commands.push_back(helper({"pause"}));
  commands.push_back(helper({"out:1", "pause"}));
  auto sink = [](std::string_view stream, std::string_view) -> bool {
    if (stream == "stdout") throw std::runtime_error("the caller's sink failed");
    return false;
  };
  // Returning at all means both servers were stopped and both threads joined.
  EXPECT_THROW(run_supervised(std::move(commands), stop, slot, sink), std::runtime_error);
  EXPECT_TRUE(stop.load());
  // The slot must not keep the write end of a finished process's input.
  EXPECT_FALSE((*slot.lock())->has_value());
}

// Throws before anything is started for that command. TreeRunner is a plain function pointer, so
// the case is chosen by program path instead of a captured value.
std::expected<RunResult, std::string> runner_breaking_on(RunCommand command, StopFlag& stop, StdinSlot& slot,
                                                         const RunSink& sink, const RunnerLimits& limits) {
  if (command.program == "/broken") throw std::logic_error("process thread broke");
  return run_process_tree(std::move(command), stop, slot, sink, limits);
}

TEST(ProcessRunService, AbnormalEndOfAProcessThreadEndsTheGroup) {
  StopFlag stop{false};
  StdinSlot slot;
  std::vector<RunCommand> commands;
  commands.push_back(helper({"pause"}));  // a server that runs until it is stopped
  commands.push_back(helper({}));
  commands.back().program = "/broken";
  std::vector<Delivery> deliveries;
  auto sink = [&](std::string_view stream, std::string_view text) {
    deliveries.push_back({std::string(stream), std::string(text)});
    return false;
  };
  // The broken thread sends no Finished, so the loop ends when the channel closes. The stored
  // exception takes precedence over the closed-channel error text.
  EXPECT_THROW(run_supervised(std::move(commands), stop, slot, sink, {}, runner_breaking_on),
               std::logic_error);
  for (const auto& d : deliveries) EXPECT_NE(d.stream, "stderr") << d.text;
}

// With no process to wait for, the loop is never entered and the tally keeps its initial values.
TEST(ProcessRunService, EmptyGroupIsStoppedAtOnce) {
  StopFlag stop{false};
  Group g = supervise({}, stop);
  ASSERT_TRUE(g.result);
  EXPECT_EQ(g.result->status, RunStatus::Stopped);
  EXPECT_FALSE(g.result->exit_code);
  EXPECT_EQ(g.result->stdout_bytes + g.result->stderr_bytes + g.result->encoding_replacements, 0u);
  EXPECT_TRUE(g.deliveries.empty());
}

}  // namespace
}  // namespace kovra::runtime::process
