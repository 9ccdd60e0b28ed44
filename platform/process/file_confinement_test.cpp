#include "platform/process/file_confinement.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/test_support.hpp"
#include "platform/process/tree.hpp"

namespace kovra::platform::process {
namespace {

using testing_process::kHelper;
using testing_process::ScratchDir;

struct Ran {
  int exit_code = -1;  // -1: still running when the test gave up on it
  std::string output;
};

// Runs the helper with the given steps, confined when `places` are given, and reads its output to
// its end. A run that never ends (blocked on a FIFO, say) is ended after a generous wait.
Ran run_helper(std::vector<std::string> steps, std::optional<std::vector<std::string>> places) {
  Pipe out;
  EXPECT_EQ(make_pipe(out), 0);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = kHelper;
  request.arguments = std::move(steps);
  request.working_dir = "/";
  request.stdin_fd = request.stderr_fd = null.get();
  request.stdout_fd = out.write.get();
  request.readable_only = std::move(places);
  auto tree = spawn_tree(request);
  out.write.reset();
  Ran ran;
  if (!tree) {
    ADD_FAILURE() << "not started: errno " << tree.error();
    return ran;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    pollfd ready{out.read.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() > give_up) break;
      continue;
    }
    const ssize_t got = ::read(out.read.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    ran.output.append(buffer, static_cast<std::size_t>(got));
  }
  const ChildState state = testing_process::wait_child(**tree);
  if (state.kind == ChildState::Exited) ran.exit_code = state.exit_code;
  (*tree)->terminate();
  return ran;
}

// The folders of every file the helper maps when it runs free: its own, the C library's and the
// dynamic loader's, which it needs to start at all.
std::vector<std::string> helper_places() {
  const Ran free = run_helper({"cat:/proc/self/maps"}, std::nullopt);
  std::vector<std::string> places;
  std::istringstream lines(free.output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t path = line.find(" /");
    if (path == std::string::npos) continue;
    const std::string folder = std::filesystem::path(line.substr(path + 1)).parent_path().string();
    if (std::ranges::find(places, folder) == places.end()) places.push_back(folder);
  }
  EXPECT_FALSE(places.empty()) << free.output;
  return places;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Only what lies beneath the places can be opened, for reading alone, however the path to anything
// else is spelled; a FIFO outside is refused at once rather than waited on. The holder that starts a
// confined run stays free: the run after it opens what its user may.
TEST(FileConfinement, AConfinedRunOpensOnlyWhatLiesBeneathItsPlaces) {
  if (!file_confinement_available()) GTEST_SKIP() << "this kernel cannot confine file access";
  ScratchDir inside;
  ScratchDir outside;
  write_file(inside.file("kept"), "inside");
  write_file(outside.file("secret"), "outside");
  std::filesystem::create_symlink(outside.file("secret"), inside.file("link-out"));
  ASSERT_EQ(::mkfifo(outside.file("fifo").c_str(), 0600), 0);
  std::vector<std::string> places = helper_places();
  places.push_back(inside.path());

  struct Case {
    std::string step;
    int exit_code;
    std::string output;
  };
  const std::string outside_name = std::filesystem::path(outside.path()).filename().string();
  const std::vector<Case> cases = {
      {"cat:" + inside.file("kept"), 0, "inside"},
      {"cat:" + outside.file("secret"), 3, ""},
      {"cat:" + inside.file("link-out"), 3, ""},
      {"cat:" + inside.path() + "/../" + outside_name + "/secret", 3, ""},
      {"cat:/proc/self/root" + outside.file("secret"), 3, ""},
      {"cat:" + outside.file("fifo"), 3, ""},
      {"create:" + inside.file("new"), 3, ""},
  };
  for (const Case& c : cases) {
    const Ran ran = run_helper({c.step}, places);
    EXPECT_EQ(ran.exit_code, c.exit_code) << c.step;
    EXPECT_EQ(ran.output, c.output) << c.step;
  }
  EXPECT_FALSE(std::filesystem::exists(inside.file("new")));

  const Ran free = run_helper({"cat:" + outside.file("secret")}, std::nullopt);
  EXPECT_EQ(free.exit_code, 0);
  EXPECT_EQ(free.output, "outside");
}

// A place that cannot be opened fails the start, rather than leaving the program more than it asked.
TEST(FileConfinement, APlaceThatCannotBeOpenedFailsTheStart) {
  if (!file_confinement_available()) GTEST_SKIP() << "this kernel cannot confine file access";
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = kHelper;
  request.working_dir = "/";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  request.readable_only = std::vector<std::string>{"/nonexistent/kovra-no-such-place"};
  const auto tree = spawn_tree(request);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error(), ENOENT);
}

}  // namespace
}  // namespace kovra::platform::process
