#include "runtime/runs/program_input.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/private_scratch_test.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/process/runner.hpp"

namespace kovra::runtime::runs {
namespace {

using testing_process::private_helper;

// A Run of the helper that copies its input lines to its output, on a thread of its own; the test
// writes to it through the same slot the runner fills.
struct EchoRun {
  process::StopFlag stop{false};
  process::StdinSlot slot;
  std::mutex mutex;
  std::string output;
  bool started = false;
  bool ended = false;
  std::expected<process::RunResult, std::string> result = std::unexpected("not ended");
  std::thread thread;

  explicit EchoRun(std::vector<std::string> steps) {
    thread = std::thread([this, steps = std::move(steps)] {
      process::RunCommand command;
      command.program = private_helper();
      command.arguments = steps;
      command.working_dir = kovra::test::empty_test_folder();
      command.action = process::Action::Run;
      auto returned = process::run_process_tree(std::move(command), stop, slot,
                                                [this](std::string_view stream, std::string_view text) {
                                                  std::lock_guard lock(mutex);
                                                  if (stream == "phase") started = true;
                                                  if (stream == "stdout") output += text;
                                                  return false;
                                                });
      std::lock_guard lock(mutex);
      result = std::move(returned);
      ended = true;
    });
  }
  ~EchoRun() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
  // Waits until the program has started. A run that returned first (its start refused, say) ends the
  // wait at once with its error.
  std::expected<void, std::string> wait_started() {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (started) return {};
        if (ended)
          return std::unexpected(result ? std::string("the run ended before it started") : result.error());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void join() { thread.join(); }
};

TEST(ProgramInput, LinesReachTheProgramWithOneLineFeedEach) {
  process::StdinSlot empty;
  EXPECT_EQ(write_program_input(empty, "early").error(), kStdinNotOpen);

  EchoRun run({"echo"});
  const auto started = run.wait_started();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(write_program_input(run.slot, "สวัสดี"));
  ASSERT_TRUE(write_program_input(run.slot, ""));
  // Two writers at once: each line arrives whole.
  std::thread other([&] { EXPECT_TRUE(write_program_input(run.slot, std::string(5000, 'x'))); });
  EXPECT_TRUE(write_program_input(run.slot, std::string(5000, 'y')));
  other.join();
  ASSERT_TRUE(write_program_input(run.slot, std::nullopt));  // end of input: the program ends
  ASSERT_TRUE(write_program_input(run.slot, std::nullopt));  // closing twice is fine
  EXPECT_EQ(write_program_input(run.slot, "late").error(), kStdinNotOpen);
  run.join();
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->exit_code, 0);
  const std::string xs = std::string(5000, 'x') + "\n";
  const std::string ys = std::string(5000, 'y') + "\n";
  const std::string head = "สวัสดี\n\n";
  ASSERT_TRUE(run.output == head + xs + ys || run.output == head + ys + xs) << run.output.size();
}

TEST(ProgramInput, AProgramThatClosedItsInputRefusesTheLineWithoutEndingUs) {
  // A pipe whose reading end is gone stands for a program that closed its input or has ended.
  process::StdinSlot slot;
  platform::process::Pipe pipe;
  ASSERT_EQ(platform::process::make_pipe(pipe), 0);
  **slot.lock() = std::move(pipe.write);
  pipe.read.reset();  // the reader is gone
  EXPECT_EQ(write_program_input(slot, "hello").error(), kStdinClosedByProgram);
  EXPECT_TRUE((*slot.lock())->has_value());  // the pipe stays until the run ends or it is closed
}

TEST(ProgramInput, ABrokenSlotIsNotReady) {
  process::StdinSlot slot;
  try {
    auto held = slot.lock();
    throw std::runtime_error("failed while writing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(write_program_input(slot, "x").error(), kStdinNotReady);
  EXPECT_EQ(write_program_input(slot, std::nullopt).error(), kStdinNotReady);
}

}  // namespace
}  // namespace kovra::runtime::runs
