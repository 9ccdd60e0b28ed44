#include "platform/process/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/test_support.hpp"

namespace kovra::platform::process {
namespace {

using testing_process::alive;
using testing_process::kHelper;
using testing_process::proc_stat_of;
using testing_process::ScratchDir;
using testing_process::spawn_helper;
using testing_process::wait_child;
using testing_process::wait_for_number;

TEST(ProcessTree, ProcStatFieldsAreReadAfterTheLastParenthesis) {
  auto info = parse_proc_stat(
      "4242 (odd ) (name) S 17 4242 4200 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 98765 "
      "1000 200\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, 4242);
  EXPECT_EQ(info->state, 'S');
  EXPECT_EQ(info->ppid, 17);
  EXPECT_EQ(info->pgid, 4242);
  EXPECT_EQ(info->sid, 4200);
  EXPECT_EQ(info->start_time, 98765u);
  EXPECT_FALSE(parse_proc_stat("12 (cut short) S 1 2"));
  EXPECT_FALSE(parse_proc_stat("no parenthesis at all"));
}

struct Spawned {
  std::unique_ptr<ProcessTree> tree;
};

TEST(ProcessTree, ExitCodesAreTheStatusOr128PlusTheSignal) {
  struct Case {
    std::string step;
    int code;
  };
  for (const Case& c : {Case{"exit:0", 0}, Case{"exit:3", 3}, Case{"exit:255", 255}, Case{"raise:9", 137},
                        Case{"raise:15", 143}}) {
    auto tree = spawn_helper({c.step});
    ASSERT_TRUE(tree);
    auto state = wait_child(*tree);
    EXPECT_EQ(state.kind, ChildState::Exited) << c.step;
    EXPECT_EQ(state.exit_code, c.code) << c.step;
    // The answer stays once the child has been reaped.
    EXPECT_EQ(tree->poll_child().exit_code, c.code) << c.step;
  }
}

TEST(ProcessTree, ChildRunsInAGroupOfItsOwn) {
  auto tree = spawn_helper({"pause"});
  ASSERT_TRUE(tree);
  EXPECT_EQ(::getpgid(tree->pid()), tree->pid());
  EXPECT_EQ(tree->poll_child().kind, ChildState::Running);
  tree->terminate();
  EXPECT_EQ(tree->poll_child().exit_code, 128 + SIGKILL);
  EXPECT_FALSE(alive(tree->pid()));
}

TEST(ProcessTree, SetsidGrandchildIsAMemberAndIsKilled) {
  ScratchDir dir;
  auto tree = spawn_helper({"daemon:" + dir.file("daemon"), "pause"});
  ASSERT_TRUE(tree);
  auto daemon = wait_for_number(dir.file("daemon"));
  ASSERT_TRUE(daemon);
  auto members = tree->members();
  EXPECT_NE(std::find(members.begin(), members.end(), *daemon), members.end());
  EXPECT_NE(::getsid(static_cast<pid_t>(*daemon)), ::getsid(tree->pid()));
  tree->terminate();
  EXPECT_FALSE(alive(static_cast<pid_t>(*daemon)));
  EXPECT_FALSE(alive(tree->pid()));
}

TEST(ProcessTree, OrphanedDaemonIsStillFoundAfterItsParentEnded) {
  ScratchDir dir;
  // The direct child leaves a setsid daemon behind and exits at once; the daemon comes back to the
  // run's holder (the run's own subreaper) and still belongs to the tree.
  auto tree = spawn_helper({"daemon:" + dir.file("daemon"), "exit:0"});
  ASSERT_TRUE(tree);
  auto daemon = wait_for_number(dir.file("daemon"));
  ASSERT_TRUE(daemon);
  EXPECT_EQ(wait_child(*tree).exit_code, 0);
  auto members = tree->members();
  EXPECT_NE(std::find(members.begin(), members.end(), *daemon), members.end());
  tree.reset();  // releasing the tree stops what is left of it
  EXPECT_FALSE(alive(static_cast<pid_t>(*daemon)));
}

TEST(ProcessTree, KilledOrphansAreReapedOnceTheirTreeIsReleased) {
  // The daemon ends as a zombie of the run's holder while the run's direct child, ended too, still
  // waits unreaped for the release; once the tree lets go both are reaped, leaving no zombie.
  ScratchDir dir;
  const std::string file = dir.file("grandchild");
  auto tree = spawn_helper({"daemon2:" + file, "exit:7"});
  ASSERT_TRUE(tree);
  const auto orphan = wait_for_number(file);
  ASSERT_TRUE(orphan && wait_child(*tree).exit_code == 7);
  const pid_t child = tree->pid();
  tree->terminate();
  tree.reset();
  const auto gone = [](pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      ::usleep(10'000);
    }
    return false;
  };
  EXPECT_TRUE(gone(static_cast<pid_t>(*orphan)));
  EXPECT_TRUE(gone(child));
}

TEST(ProcessTree, StopAllTreesEndsEveryLiveTreeAndItsDaemons) {
  ScratchDir dir;
  auto first = spawn_helper({"daemon:" + dir.file("d1"), "pause"});
  auto second = spawn_helper({"daemon:" + dir.file("d2"), "exit:0"});
  ASSERT_TRUE(first && second);
  auto d1 = wait_for_number(dir.file("d1"));
  auto d2 = wait_for_number(dir.file("d2"));
  ASSERT_TRUE(d1 && d2);
  stop_all_trees();
  EXPECT_EQ(wait_child(*first).exit_code, 128 + SIGKILL);
  for (long pid : {*d1, *d2}) {
    for (int i = 0; i < 200 && alive(static_cast<pid_t>(pid)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(alive(static_cast<pid_t>(pid))) << pid;
  }
}

TEST(ProcessTree, TreesSideBySideEachOwnAndStopExactlyTheirOwnDaemons) {
  // Three runs at once, started in the same moment; each leaves a setsid daemon (its parent stays)
  // and the grandchild of a double fork (an orphan at once). Whatever the timing, each process
  // belongs to the run it descends from, and each stop ends that run's processes and no other's.
  constexpr int kTrees = 3;
  ScratchDir dir;
  std::vector<std::unique_ptr<ProcessTree>> trees;
  for (int i = 0; i < kTrees; ++i) {
    const std::string n = std::to_string(i);
    trees.push_back(
        spawn_helper({"daemon:" + dir.file("setsid" + n), "daemon2:" + dir.file("double" + n), "pause"}));
    ASSERT_TRUE(trees.back());
  }
  std::vector<std::vector<pid_t>> own(kTrees);
  for (int i = 0; i < kTrees; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& name : {"setsid" + n, "double" + n}) {
      auto pid = wait_for_number(dir.file(name));
      ASSERT_TRUE(pid) << name;
      own[static_cast<std::size_t>(i)].push_back(static_cast<pid_t>(*pid));
    }
    own[static_cast<std::size_t>(i)].push_back(trees[static_cast<std::size_t>(i)]->pid());
  }
  for (int i = 0; i < kTrees; ++i) {
    const auto members = trees[static_cast<std::size_t>(i)]->members();
    for (int j = 0; j < kTrees; ++j) {
      for (pid_t pid : own[static_cast<std::size_t>(j)]) {
        const bool member = std::find(members.begin(), members.end(), pid) != members.end();
        EXPECT_EQ(member, i == j) << "process " << pid << " of run " << j << " as seen by run " << i;
      }
    }
  }
  std::vector<bool> stopped(kTrees, false);
  for (int i : {1, 2, 0}) {
    trees[static_cast<std::size_t>(i)]->terminate();
    stopped[static_cast<std::size_t>(i)] = true;
    for (int j = 0; j < kTrees; ++j) {
      for (pid_t pid : own[static_cast<std::size_t>(j)]) {
        EXPECT_EQ(alive(pid), !stopped[static_cast<std::size_t>(j)])
            << "process " << pid << " of run " << j << " after the stop of run " << i;
      }
    }
  }
}

pid_t start_plain_child(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(kHelper.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, kHelper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

void expect_gone_soon(pid_t pid, const char* what) {
  for (int i = 0; i < 2000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(alive(pid)) << what << " " << pid;
}

TEST(ProcessTree, ChildrenStartedOutsideRunsSurviveARunsStopAndTheExit) {
  ScratchDir dir;
  auto tree = spawn_helper({"daemon:" + dir.file("run-daemon"), "pause"});
  ASSERT_TRUE(tree);
  auto run_daemon = wait_for_number(dir.file("run-daemon"));
  ASSERT_TRUE(run_daemon);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // As the key page opens a browser: the application starts a launcher directly, which leaves a
  // detached browser behind and ends; and a plain child that keeps running.
  const pid_t launcher = start_plain_child({"daemon2:" + dir.file("browser"), "exit:0"});
  const pid_t plain = start_plain_child({"pause"});
  auto browser = wait_for_number(dir.file("browser"));
  ASSERT_TRUE(browser);
  ASSERT_EQ(::waitpid(launcher, nullptr, 0), launcher);

  auto members = tree->members();
  EXPECT_NE(std::find(members.begin(), members.end(), *run_daemon), members.end());
  for (pid_t stranger : {plain, static_cast<pid_t>(*browser)})
    EXPECT_EQ(std::find(members.begin(), members.end(), stranger), members.end()) << stranger;
  tree->terminate();
  stop_all_trees();
  expect_gone_soon(static_cast<pid_t>(*run_daemon), "run daemon");
  EXPECT_TRUE(alive(plain));
  EXPECT_TRUE(alive(static_cast<pid_t>(*browser)));

  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);
  ::kill(static_cast<pid_t>(*browser), SIGKILL);
}

bool is_zombie(pid_t pid) {
  auto info = proc_stat_of(pid);
  return info && info->state == 'Z';
}

TEST(ProcessTree, TheGroupNumberStaysTheTreesUntilItIsReleased) {
  auto tree = spawn_helper({"exit:0"});
  ASSERT_TRUE(tree);
  EXPECT_EQ(wait_child(*tree).exit_code, 0);
  const pid_t pid = tree->pid();
  // Ended but not reaped: neither the pid nor the group number a stop signals can pass to another
  // process while the tree exists.
  EXPECT_TRUE(is_zombie(pid));
  tree->terminate();
  EXPECT_TRUE(is_zombie(pid));
  tree.reset();
  for (int i = 0; i < 2000 && is_zombie(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(is_zombie(pid));
}

// Kills the run's holder (the parent of the tree's direct child) from outside, as a user's `kill -9`
// would, and waits until the tree has seen it go: the child's end can no longer be read.
void kill_holder_of(ProcessTree& tree) {
  const auto child = proc_stat_of(tree.pid());
  ASSERT_TRUE(child);
  ASSERT_EQ(::kill(child->ppid, SIGKILL), 0);
  EXPECT_EQ(wait_child(tree).kind, ChildState::Unreadable);
}

TEST(ProcessTree, AStopEndsEveryProcessOfARunWhoseHolderWasKilledAndNoOtherRuns) {
  // Once its holder is gone, a run's processes come to the keeper and no longer descend from
  // anything of the run; the stop must still end them all, and leave the run beside it alone.
  ScratchDir dir;
  auto lost = spawn_helper({"daemon:" + dir.file("lost"), "pause"});
  auto beside = spawn_helper({"daemon:" + dir.file("beside"), "pause"});
  ASSERT_TRUE(lost && beside);
  const auto lost_daemon = wait_for_number(dir.file("lost"));
  const auto beside_daemon = wait_for_number(dir.file("beside"));
  ASSERT_TRUE(lost_daemon && beside_daemon);
  kill_holder_of(*lost);
  lost->terminate();
  EXPECT_FALSE(alive(static_cast<pid_t>(*lost_daemon)));
  EXPECT_FALSE(alive(lost->pid()));
  EXPECT_TRUE(alive(static_cast<pid_t>(*beside_daemon)));
  EXPECT_TRUE(alive(beside->pid()));
  EXPECT_EQ(beside->poll_child().kind, ChildState::Running);
  beside->terminate();
  EXPECT_FALSE(alive(static_cast<pid_t>(*beside_daemon)));
}

// Starts the helper as a child of the test with the given pid, leading a process group of that
// number, as a process of another run (or of anything else) would once the number is free again.
// Returns 0 when this system does not let a process be made with a chosen pid.
pid_t start_helper_as(pid_t wanted, const char* step) {
  pid_t tid = wanted;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
  args.set_tid_size = 1;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::setpgid(0, 0);
    char* argv[] = {const_cast<char*>(kHelper.c_str()), const_cast<char*>(step), nullptr};
    ::execve(kHelper.c_str(), argv, environ);
    ::_exit(127);
  }
  if (pid < 0) return 0;
  ::setpgid(static_cast<pid_t>(pid), static_cast<pid_t>(pid));  // the child may not have run yet
  return static_cast<pid_t>(pid);
}

TEST(ProcessTree, AStopAfterTheLostRunsChildWasReapedSignalsNothingThatTookItsNumber) {
  auto lost = spawn_helper({"pause"});
  ASSERT_TRUE(lost);
  const pid_t number = lost->pid();
  kill_holder_of(*lost);
  // The child now belongs to the keeper, which reaps it once it ends: its number is free.
  ASSERT_EQ(::kill(number, SIGKILL), 0);
  for (int i = 0; i < 2000 && ::kill(number, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(::kill(number, 0), 0);
  const pid_t stranger = start_helper_as(number, "pause");
  if (stranger == 0)
    GTEST_SKIP() << "no process can be made with a chosen pid here: " << std::strerror(errno);
  ASSERT_EQ(stranger, number);
  lost->terminate();
  lost.reset();
  // A signal sent is acted on once the process next runs: a stranger that was signalled ends well
  // within the half second, also on a loaded machine.
  UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, stranger, 0)));
  ASSERT_TRUE(watched);
  pollfd ended{watched.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 500), 0) << "the process that took the lost child's number was signalled";
  EXPECT_TRUE(alive(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(ProcessTree, EveryProcessOfARunEndsWhenTheApplicationIsKilled) {
  ScratchDir dir;
  const std::string owner_program = KOVRA_RUN_OWNER;
  std::vector<std::string> args = {owner_program,
                                   dir.file("run"),
                                   kHelper,
                                   "daemon2:" + dir.file("daemon"),
                                   "ignore:15",
                                   "fork:" + dir.file("stubborn"),
                                   "group:" + dir.file("grouped"),
                                   "pause"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t owner = 0;
  ASSERT_EQ(::posix_spawn(&owner, owner_program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  std::vector<std::pair<const char*, long>> run;
  for (const char* name : {"run", "daemon", "stubborn", "grouped"}) {
    auto pid = wait_for_number(dir.file(name));
    ASSERT_TRUE(pid) << name;
    EXPECT_TRUE(alive(static_cast<pid_t>(*pid))) << name;
    run.emplace_back(name, *pid);
  }
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  for (const auto& [name, pid] : run) expect_gone_soon(static_cast<pid_t>(pid), name);
}

TEST(ProcessTree, ChildStartsWithDefaultSignalsItsThreeDescriptorsAndItsFolder) {
  // The keeper ignores SIGPIPE, blocks the signals it reads through a descriptor and holds sockets
  // and pidfds of its own; the child must have none of that.
  ScratchDir dir;
  Pipe in;
  Pipe out;
  Pipe err;
  ASSERT_EQ(make_pipe(in), 0);
  ASSERT_EQ(make_pipe(out), 0);
  ASSERT_EQ(make_pipe(err), 0);
  SpawnRequest request;
  request.program = kHelper;
  request.arguments = {"out:1", "pause"};
  request.working_dir = dir.path();
  request.stdin_fd = in.read.get();
  request.stdout_fd = out.write.get();
  request.stderr_fd = err.write.get();
  auto tree = spawn_tree(request);
  ASSERT_TRUE(tree);
  const std::string proc = "/proc/" + std::to_string((*tree)->pid());
  // Once its byte has come, the helper runs its own code: the dynamic loader, which opens each
  // library on a descriptor of its own while the program starts, is done.
  pollfd ready{out.read.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30'000), 1);
  char byte = 0;
  ASSERT_EQ(::read(out.read.get(), &byte, 1), 1);

  std::ifstream status(proc + "/status");
  int signal_lines = 0;
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
      if (line.starts_with(field)) {
        EXPECT_EQ(line.substr(line.find_first_not_of(" \t", std::string_view(field).size())),
                  "0000000000000000")
            << line;
        ++signal_lines;
      }
    }
  }
  EXPECT_EQ(signal_lines, 3);

  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    open.push_back(entry.path().filename().string());
  }
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"}));
  const int given[3] = {in.read.get(), out.write.get(), err.write.get()};
  for (int i = 0; i < 3; ++i) {
    struct stat theirs {};
    struct stat ours {};
    ASSERT_EQ(::stat((proc + "/fd/" + std::to_string(i)).c_str(), &theirs), 0);
    ASSERT_EQ(::fstat(given[i], &ours), 0);
    EXPECT_EQ(theirs.st_ino, ours.st_ino) << "descriptor " << i;
  }
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), std::filesystem::canonical(dir.path()));
  (*tree)->terminate();
}

TEST(ProcessTree, AStartStillStartsWhenTheHolderKeptForItWasKilledFromOutside) {
  // A released run's holder waits on the run's socket for the application's next start. Killed from
  // outside while it waits (before or after it said it was free), it must cost that start nothing:
  // the start goes to another holder and runs as its own tree.
  auto first = spawn_helper({"exit:0"});
  ASSERT_TRUE(first);
  EXPECT_EQ(wait_child(*first).exit_code, 0);
  const auto child = proc_stat_of(first->pid());
  ASSERT_TRUE(child);
  const pid_t holder = child->ppid;
  first.reset();
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  for (int i = 0; i < 2000 && alive(holder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(alive(holder));
  auto next = spawn_helper({"exit:3"});
  ASSERT_TRUE(next);
  EXPECT_EQ(wait_child(*next).exit_code, 3);
  const auto next_child = proc_stat_of(next->pid());
  ASSERT_TRUE(next_child);
  EXPECT_TRUE(alive(next_child->ppid));
}

TEST(ProcessTree, RunsOneAfterAnotherShareTheHolderThatEndedTheLastRunFirst) {
  // A start right after a release goes to the holder just released: it ends the released run, its
  // program reaped, before it takes the start. Runs in a row need no other holder and leave no
  // zombie behind them.
  std::optional<pid_t> holder;
  std::optional<ProcInfo> last_program;
  for (int run = 0; run < 4; ++run) {
    auto tree = spawn_helper({"exit:0"});
    ASSERT_TRUE(tree);
    if (last_program) {
      const auto now = proc_stat_of(last_program->pid);
      EXPECT_FALSE(now && now->start_time == last_program->start_time) << "run " << run;
    }
    EXPECT_EQ(wait_child(*tree).exit_code, 0);
    const auto program = proc_stat_of(tree->pid());
    ASSERT_TRUE(program);
    if (holder) {
      EXPECT_EQ(program->ppid, *holder) << "run " << run;
    }
    holder = program->ppid;
    last_program = program;
  }
}

// A run's address space limit binds its program alone: the run after it, which the same holder
// may start, has the application's limit again.
TEST(ProcessTree, AnAddressSpaceLimitBindsItsOwnRunOnly) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  for (const std::uint64_t limit : {std::uint64_t{512} << 20, std::uint64_t{0}}) {
    SpawnRequest request;
    request.program = kHelper;
    request.arguments = {"pause"};
    request.working_dir = "/";
    request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
    request.address_space_limit = limit;
    auto tree = spawn_tree(request);
    ASSERT_TRUE(tree);
    rlimit seen{};
    ASSERT_EQ(::prlimit((*tree)->pid(), RLIMIT_AS, nullptr, &seen), 0);
    const rlim_t expected = limit != 0 ? limit : own.rlim_cur;
    EXPECT_EQ(seen.rlim_cur, expected) << "limit " << limit;
    EXPECT_EQ(seen.rlim_max, limit != 0 ? limit : own.rlim_max) << "limit " << limit;
    (*tree)->terminate();
  }
}

TEST(ProcessTree, MissingProgramFailsToStart) {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = "/nonexistent/kovra-no-such-program";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = spawn_tree(request);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), ENOENT);
}

}  // namespace
}  // namespace kovra::platform::process
