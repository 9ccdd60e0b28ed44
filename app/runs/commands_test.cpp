/*
 * Runs the reset and input functions against a real registry, without a dispatcher or a child
 * process. A pipe put into the admitted run's slot stands for the program's stdin, so the test can
 * read back the exact bytes. Refusals are checked first, since the successful calls change the
 * state they depend on.
 */
#include "app/runs/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/runs/registry.hpp"
#include "platform/process/fd.hpp"
#include "runtime/runs/program_input.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kRunA = "0b0a5f5e-3d0c-4a57-9a43-1f1f2a6b7c01";

// `clock` is declared before `runs` because the registry is built from it; members are destroyed
// in reverse order, so it also outlives this owner's reference.
struct Registry {
  core::ManualClock clock;
  std::shared_ptr<Runs> runs = std::make_shared<Runs>(clock);
};

TEST(RunCommands, InputGoesOnlyToTheRunningProgramOfThatRunAndProject) {
  Registry r;
  auto no_run = runtime_input(*r.runs, kRunA, "project-a", "x");
  EXPECT_EQ(no_run.error(), kNoRunOfProject);
  auto run = admit_run(r.runs, kRunA, "project-a", Action::Run);
  ASSERT_TRUE(run);
  struct Case {
    std::string_view run_id;
    std::string_view project_id;
    std::optional<std::string> text;
    std::string_view error;
  };
  // Each case spoils one thing while run A is active. The last is valid in form and ids, and fails
  // only because the slot holds no pipe yet.
  for (const Case& c : {
           Case{"run-1", "project-a", "x", kRunIdNotUuid},
           Case{kRunA, "project-a", "two\nlines", kInputNotOneLine},
           Case{kRunA, "project-a", "carriage\r", kInputNotOneLine},
           Case{kRunA, "project-a", std::string("nul\0", 4), kInputNotOneLine},
           Case{kRunA, "project-a", std::string(8193, 'a'), kInputNotOneLine},
           Case{kRunA, "project-b", "x", kNoRunOfProject},
           Case{"{0b0a5f5e-3d0c-4a57-9a43-1f1f2a6b7c01}", "project-a", "x", kNoRunOfProject},
           Case{kRunA, "project-a", "not started yet", runtime::runs::kStdinNotOpen},
       }) {
    auto got = runtime_input(*r.runs, c.run_id, c.project_id, c.text);
    ASSERT_FALSE(got) << c.run_id << " " << c.project_id;
    EXPECT_EQ(got.error(), c.error) << c.run_id << " " << c.project_id;
  }
  platform::process::Pipe pipe;
  ASSERT_EQ(platform::process::make_pipe(pipe), 0);
  **run->stdin_slot->lock() = std::move(pipe.write);
  // 8191 letters and a tab make exactly 8192 bytes, the longest line accepted, and show that a tab
  // is allowed. Nobody reads yet, so the line has to fit in the pipe's buffer.
  ASSERT_TRUE(runtime_input(*r.runs, kRunA, "project-a", std::string(8191, 'a') + "\t"));
  ASSERT_TRUE(runtime_input(*r.runs, kRunA, "project-a", std::nullopt));  // end of input
  // Larger than the expected 8193 bytes (8192 and the added line feed), so surplus output would
  // show in the count.
  std::string received(9000, '\0');
  const ssize_t n = ::read(pipe.read.get(), received.data(), received.size());
  ASSERT_EQ(n, 8193);
  EXPECT_EQ(received.substr(0, 8193), std::string(8191, 'a') + "\t\n");
  // A read of 0 means the write end was closed by the call without text; were it still open, this
  // read would block.
  EXPECT_EQ(::read(pipe.read.get(), received.data(), 1), 0);
}

TEST(RunCommands, ResettingTheSessionNeedsTheOpenProjectsId) {
  Registry r;
  Projects projects;
  // Nothing has been opened yet, so even a well-formed id is refused.
  EXPECT_EQ(reset_runtime_session(projects, *r.runs, "project-a").error(), kSessionProjectChanged);
  runtime::ProjectSpace space;
  space.id = "project-a";
  **projects.space.lock() = space;
  ASSERT_TRUE(push_runtime_observation(*r.runs, "project-a", "PENDING", "sha256:x"));
  (*r.runs->lock())->observations["project-a"].push_back(core::Json{{"kind", "RUN"}});
  EXPECT_EQ(reset_runtime_session(projects, *r.runs, "project-b").error(), kSessionProjectChanged);
  // The refused reset left both observations in place.
  EXPECT_EQ((*r.runs->lock())->observations["project-a"].size(), 2u);
  {
    // The block ends the run: it stays active while `run` is held, and the reset below succeeds
    // only once it is released.
    auto run = admit_run(r.runs, kRunA, "project-a", Action::Run);
    EXPECT_EQ(reset_runtime_session(projects, *r.runs, "project-a").error(), kRunStillActive);
  }
  ASSERT_TRUE(reset_runtime_session(projects, *r.runs, "project-a"));
  // The reset drops one of the two observations rather than emptying the list.
  EXPECT_EQ((*r.runs->lock())->observations["project-a"].size(), 1u);
}

}  // namespace
}  // namespace kovra::app
