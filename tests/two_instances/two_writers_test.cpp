// Two instances of the application write into one folder at the same time, each many times: every
// write of both must succeed, and nothing but the written files is left. A writer cleans up the
// temporary files of writers that were killed; it must never take the temporary file of a writer that
// is still at work, between its creation and its rename, for such a leftover.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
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

// Two children that apply racing plans (the child's "race" mode): each waits for a byte on its "go"
// pipe before a round and tells its outcome on the shared "done" pipe. Closing "go" ends them; they are
// reaped before the object is gone, whatever the test asserted.
class Racers {
 public:
  explicit Racers(const stdfs::path& root, int rounds) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return;
    done_ = done[0];
    for (const char* name : {"first", "second"}) {
      // A "go" pipe of its own: a child that is done with its round early cannot take the other's byte.
      int go[2];
      if (::pipe2(go, O_CLOEXEC) != 0) break;
      go_.push_back(go[1]);
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_adddup2(&actions, go[0], 3);
      ::posix_spawn_file_actions_adddup2(&actions, done[1], 4);
      std::vector<std::string> args{KOVRA_TWO_WRITERS_CHILD, "race", root.string(), name,
                                    std::to_string(rounds)};
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, KOVRA_TWO_WRITERS_CHILD, &actions, nullptr, argv.data(), environ) == 0)
        pids_.push_back(pid);
      ::posix_spawn_file_actions_destroy(&actions);
      ::close(go[0]);
    }
    ::close(done[1]);
  }
  Racers(const Racers&) = delete;
  Racers& operator=(const Racers&) = delete;
  ~Racers() { finish(); }

  bool started() const { return pids_.size() == 2; }

  // Releases both children into one round and returns their two outcome lines, in the order they
  // finished; fewer when a child ended.
  std::vector<std::string> round() {
    std::vector<std::string> lines;
    for (int go : go_) {
      if (::write(go, "g", 1) != 1) return lines;
    }
    while (lines.size() < 2) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        continue;
      }
      char buffer[512];
      const ssize_t n = ::read(done_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return lines;
  }

  // Ends both children; true when both had done every round and exited cleanly.
  bool finish() {
    for (int go : go_) ::close(go);
    go_.clear();
    if (done_ >= 0) ::close(std::exchange(done_, -1));
    bool clean = started();
    for (pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      clean = clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    pids_.clear();
    return clean;
  }

 private:
  std::vector<int> go_;
  int done_ = -1;
  std::vector<pid_t> pids_;
  std::string pending_;
};

// Two instances apply, round after round, plans made from the same original file at the same moment.
// Writes into one project take turns across processes, so in every round exactly one is told
// "written" and the other finds the file changed, and the file holds the content of the one told so:
// no write is lost while reported as done.
TEST(TwoInstances, OfTwoAppliesFromOneOriginalExactlyOneIsWritten) {
  constexpr int kRounds = 200;
  const std::string changed = "ไฟล์เปลี่ยนหลังดู Diff ยังไม่เขียน กรุณาส่งคำขอใหม่";
  TempProject t;
  Racers racers(t.root(), kRounds);
  ASSERT_TRUE(racers.started());
  int both_written = 0;
  for (int round = 0; round < kRounds; ++round) {
    t.write("race.txt", "original " + std::to_string(round) + "\n");
    const std::vector<std::string> lines = racers.round();
    ASSERT_EQ(lines.size(), 2u) << "a child ended in round " << round;
    std::vector<std::string> written;
    for (const std::string& line : lines) {
      const std::string name = line.substr(0, line.find(' '));
      const std::string outcome = line.substr(line.find(' ') + 1);
      const std::string number = std::to_string(round) + " ";
      ASSERT_TRUE(outcome.starts_with(number)) << line;
      if (outcome == number + "written") {
        written.push_back(name);
      } else {
        EXPECT_EQ(outcome, number + "refused " + changed);
      }
    }
    ASSERT_FALSE(written.empty()) << "round " << round << ": " << lines[0] << " / " << lines[1];
    // Both told "written": one of the two is gone from the file.
    if (written.size() == 2) ++both_written;
    const std::string content = t.read("race.txt");
    EXPECT_NE(std::ranges::find(written, content.substr(0, content.find(' '))), written.end()) << content;
  }
  EXPECT_TRUE(racers.finish());
  EXPECT_EQ(both_written, 0) << "rounds in which both were told \"written\", of " << kRounds;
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
