// Two instances of the application write into one folder at the same time, each many times: every
// write of both must succeed, and nothing but the written files is left. A writer cleans up the
// temporary files of writers that were killed; it must never take the temporary file of a writer that
// is still at work, between its creation and its rename, for such a leftover.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/files/testdata/temp_project.hpp"

extern char** environ;

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::TempProject;

pid_t start_child(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(KOVRA_TWO_WRITERS_CHILD)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, KOVRA_TWO_WRITERS_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Starts both children, lets them write at once and returns their exit codes (-1: did not exit).
std::vector<int> run_together(const std::vector<std::vector<std::string>>& children,
                              const stdfs::path& start) {
  std::vector<pid_t> pids;
  for (const auto& args : children) pids.push_back(start_child(args));
  std::ofstream(start).put('\n');
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(TwoInstances, ProjectWritersInOneFolderNeverFailEachOther) {
  constexpr int kRounds = 300;
  TempProject t;
  const stdfs::path start = t.outside() / "start";
  const std::string rounds = std::to_string(kRounds);
  const auto codes = run_together({{"project", t.root().string(), "first", rounds, start.string()},
                                   {"project", t.root().string(), "second", rounds, start.string()}},
                                  start);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(t.read("shared/first.txt"), "first round " + std::to_string(kRounds - 1) + "\n");
  EXPECT_EQ(t.read("shared/second.txt"), "second round " + std::to_string(kRounds - 1) + "\n");
  EXPECT_EQ(names_in(t.path("shared")), (std::set<std::string>{"first.txt", "second.txt"}));
}

TEST(TwoInstances, SettingsWritersOfOneFileNeverFailEachOther) {
  constexpr int kRounds = 500;
  TempProject t;
  const stdfs::path folder = t.outside() / "settings";
  stdfs::create_directory(folder);
  const stdfs::path start = t.outside() / "start";
  const std::string rounds = std::to_string(kRounds);
  const auto codes = run_together({{"settings", folder.string(), rounds, start.string()},
                                   {"settings", folder.string(), rounds, start.string()}},
                                  start);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"connection.json"}));
  const std::string last = TempProject::read_file(folder / "connection.json");
  EXPECT_TRUE(last.ends_with(",\"round\":" + std::to_string(kRounds - 1) + "}")) << last;
}

}  // namespace
}  // namespace kovra::runtime
