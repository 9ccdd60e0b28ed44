// A check never waits for ever: a FUSE mirror (bindfs) whose daemon is stopped, as an sshfs or rclone
// mount behaves once the network went (an NFS hard mount whose server is gone alike), inside the
// project's tree, inside a folder a link of the tree leads to, or as a folder of PATH. Through the
// product's runner, panel judgement and tool lookup, each request on a thread of its own in one
// process (stuck_checks.cpp), as the application serves several projects at once:
//   * Stop ends the wait of a press on the stuck project (CANCELLED);
//   * a press on it is refused, naming the mount, and so is every press after it;
//   * a second, clean project's panel judgement and press answer while the first's check still waits
//     (passed, and ran; where the stuck folder is on PATH, which both reach, refused naming it);
//   * once the daemon goes on, the project passes again and what was left waiting ends without harm;
//   * the program still ends at once while a check waits.
// Each row runs in a child with a mount namespace of its own; the daemon is let go on and unmounted
// whatever happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long kFuseMagicNumber = 0x65735546;
// How long the test waits for any one answer: far past the seconds a check waits for a place, so that
// a missing answer is one that never comes.
constexpr std::chrono::seconds kAnswerBound{45};

// The request program, running: requests sent, answers read by their tags.
class StuckChecks {
 public:
  explicit StuckChecks(const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = KOVRA_STUCK_CHECKS;
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StuckChecks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_);
    ::close(from_);
  }
  StuckChecks(const StuckChecks&) = delete;
  StuckChecks& operator=(const StuckChecks&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(to_, out.data(), out.size());
  }

  // The answer to the request tagged `tag` (the words of a refusal unquoted), or what came instead.
  std::string answer(const std::string& tag) {
    const auto until = std::chrono::steady_clock::now() + kAnswerBound;
    for (;;) {
      if (auto at = answers_.find(tag); at != answers_.end()) return at->second;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(no answer within " + std::to_string(kAnswerBound.count()) + " s)";
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return "(the request program ended)";
      pending_.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
        const std::string line = pending_.substr(0, end);
        const std::size_t space = line.find(' ');
        std::string words = line.substr(space + 1);
        if (words.starts_with("refused ")) {
          const core::Json text = core::Json::parse(words.substr(8), nullptr, false);
          if (text.is_string()) words = "refused " + text.get<std::string>();
        }
        answers_[line.substr(0, space)] = words;
      }
    }
  }

  // Asks the program to end, as the application is closed: true when it ended within the bound.
  bool quit() {
    send("quit");
    for (int tries = 0; tries < kAnswerBound.count() * 10; ++tries) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::map<std::string, std::string> answers_;
};

// A FUSE mirror of `source` at `mirror`, its daemon run, stopped and let go on by the test; let go on,
// unmounted and ended whatever happened.
class Mirror {
 public:
  Mirror(const fs::path& source, const fs::path& mirror) : mirror_(mirror) {
    std::vector<std::string> arguments{"bindfs", "-f", source.string(), mirror.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&daemon_, "bindfs", nullptr, nullptr, argv.data(), environ) != 0) {
      daemon_ = -1;
      failure_ = "bindfs cannot be started (scripts/install-deps.sh installs it)";
      return;
    }
    for (int tries = 0; tries < 100; ++tries) {
      struct statfs mounted {};
      if (::statfs(mirror.c_str(), &mounted) == 0 && mounted.f_type == kFuseMagicNumber) return;
      std::this_thread::sleep_for(50ms);
    }
    failure_ = "bindfs mounted no FUSE mirror";
  }
  ~Mirror() {
    go_on();
    if (::umount2(mirror_.c_str(), 0) != 0) ::umount2(mirror_.c_str(), MNT_DETACH);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  const std::string& failure() const { return failure_; }
  void stop() { ::kill(daemon_, SIGSTOP); }
  void go_on() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
  }

 private:
  fs::path mirror_;
  pid_t daemon_ = -1;
  std::string failure_;
};

struct Row {
  std::string spelling;
  fs::path stuck_project;
  fs::path clean_project;
  fs::path source;
  fs::path mirror;
  std::string path;  // the PATH the steps get
  bool clean_reaches_mirror = false;
};

// The transcript of one row: "tag: answer" a line, ending at the first answer that never came.
std::string run_row(const Row& row, const fs::path& home) {
  return test::in_child([&]() -> std::string {
    if (std::string entered = test::enter_mount_namespace(); !entered.empty()) return "left out: " + entered;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "left out: /dev/fuse cannot be opened";
    Mirror mirror(row.source, row.mirror);
    if (!mirror.failure().empty()) return "left out: " + mirror.failure();
    StuckChecks checks(
        {"PATH=" + row.path, "HOME=" + home.string(), "LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
    if (!checks.started()) return "left out: the request program cannot start";
    mirror.stop();
    std::string transcript;
    const auto noted = [&](const std::string& tag) {
      const std::string got = checks.answer(tag);
      transcript += tag + ": " + got + "\n";
      return !got.starts_with("(");
    };
    const std::string stuck = row.stuck_project.string();
    const std::string clean = row.clean_project.string();
    checks.send("stop press-stop " + stuck + " 300");
    if (!noted("stop")) return transcript;
    checks.send("stuck press " + stuck);
    checks.send("clean-panel panel " + clean);
    if (!noted("stuck") || !noted("clean-panel")) return transcript;
    checks.send("again press " + stuck);
    if (!noted("again")) return transcript;
    checks.send("clean-press press " + clean);
    if (!noted("clean-press")) return transcript;
    checks.send("lookup tool " + clean + " true");
    if (!noted("lookup")) return transcript;
    // Going on, the daemon answers what was left waiting; a press passes once that has ended.
    mirror.go_on();
    std::string after;
    for (int tries = 0; tries < 100 && !after.starts_with("ran "); ++tries) {
      if (tries > 0) std::this_thread::sleep_for(100ms);
      const std::string tag = "after" + std::to_string(tries);
      checks.send(tag + " press " + stuck);
      after = checks.answer(tag);
      if (after.starts_with("(")) break;
    }
    transcript += "after: " + after + "\n";
    // Stopped again, a check waits anew (once what the kernel keeps of the mirror's entries for a
    // second has gone), and the program still ends at once.
    mirror.stop();
    std::this_thread::sleep_for(2s);
    checks.send("last press " + stuck);
    if (!noted("last")) return transcript;
    checks.send("waiting press " + stuck);
    std::this_thread::sleep_for(500ms);
    transcript += std::string("quit: ") + (checks.quit() ? "ended" : "(did not end)") + "\n";
    return transcript;
  });
}

std::map<std::string, std::string> answers_of(const std::string& transcript) {
  std::map<std::string, std::string> out;
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

// A refusal for the stopped mirror: it names the mount and how to unmount it.
bool names_stuck_mirror(const std::string& answer, const fs::path& mirror) {
  const std::string quoted = "\"" + mirror.string() + "\"";
  return answer.starts_with("refused ") && answer.find(quoted) != std::string::npos &&
         answer.find("ไม่ตอบ") != std::string::npos &&
         answer.find("fusermount -u " + quoted) != std::string::npos;
}

void make_file(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x\n";
}

TEST(StuckMounts, AStoppedMountAnswersWithinSecondsForEveryProjectAndStopEndsTheWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and a FUSE mount take root";
  test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  const fs::path home = base / "home";
  const fs::path source = base / "source";
  make_file(source / "bin/readme");
  make_file(source / "lib/code.js");
  fs::create_directories(home);
  const auto project = [&](const std::string& name) {
    make_file(base / name / "src/main.js");
    return base / name;
  };

  std::vector<Row> rows;
  {
    const fs::path stuck = project("tree");
    fs::create_directories(stuck / "mirror");
    rows.push_back({"a mirror inside the project's tree", stuck, project("tree-clean"), source,
                    stuck / "mirror", "/usr/bin:/bin", false});
  }
  {
    const fs::path stuck = project("linked");
    const fs::path shared = base / "shared";
    fs::create_directories(shared / "mirror");
    fs::create_symlink(shared, stuck / "shared");
    rows.push_back({"a mirror inside a folder a link of the tree leads to", stuck, project("linked-clean"),
                    source, shared / "mirror", "/usr/bin:/bin", false});
  }
  {
    const fs::path mirror = base / "tools";
    fs::create_directories(mirror);
    rows.push_back({"a mirror on PATH", project("path"), project("path-clean"), source, mirror,
                    (mirror / "bin").string() + ":/usr/bin:/bin", true});
  }

  std::vector<std::string> left_out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    const std::string transcript = run_row(row, home);
    if (transcript.starts_with("left out: ")) {
      left_out.push_back(row.spelling + ": " + transcript.substr(10));
      continue;
    }
    SCOPED_TRACE(transcript);
    auto answers = answers_of(transcript);
    EXPECT_EQ(answers["stop"], "cancelled") << "Stop ends the wait of a stuck press";
    EXPECT_TRUE(names_stuck_mirror(answers["stuck"], row.mirror)) << answers["stuck"];
    EXPECT_TRUE(names_stuck_mirror(answers["again"], row.mirror)) << answers["again"];
    if (row.clean_reaches_mirror) {
      EXPECT_TRUE(names_stuck_mirror(answers["clean-panel"], row.mirror)) << answers["clean-panel"];
      EXPECT_TRUE(names_stuck_mirror(answers["clean-press"], row.mirror)) << answers["clean-press"];
      EXPECT_TRUE(names_stuck_mirror(answers["lookup"], row.mirror)) << answers["lookup"];
    } else {
      EXPECT_EQ(answers["clean-panel"], "passed");
      EXPECT_EQ(answers["clean-press"], "ran COMPLETED");
      EXPECT_TRUE(answers["lookup"].starts_with("found /")) << answers["lookup"];
    }
    EXPECT_EQ(answers["after"], "ran COMPLETED") << "once the daemon goes on";
    EXPECT_TRUE(names_stuck_mirror(answers["last"], row.mirror)) << answers["last"];
    EXPECT_EQ(answers["quit"], "ended");
  }
  if (left_out.empty()) return;
  std::string why;
  for (const std::string& row : left_out) why += "\n  " + row;
  std::cout << "rows the machine allows no setting for:" << why << "\n";
  if (!HasFailure()) GTEST_SKIP() << "rows the machine allows no setting for:" << why;
}

}  // namespace
}  // namespace kovra::runtime::runs
