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
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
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

// Starts a program as a run, with /dev/null as its standard input, output and error.
std::unique_ptr<ProcessTree> spawn_program(const std::string& program, std::vector<std::string> args) {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = program;
  request.arguments = std::move(args);
  request.working_dir = "/";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = spawn_tree(request);
  EXPECT_TRUE(tree.has_value());
  return tree ? std::move(*tree) : nullptr;
}

std::unique_ptr<ProcessTree> spawn_helper(std::vector<std::string> args) {
  return spawn_program(kHelper, std::move(args));
}

ChildState wait_child(ProcessTree& tree) {
  for (int i = 0; i < 1000; ++i) {
    auto state = tree.poll_child();
    if (state.kind != ChildState::Running) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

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

TEST(ProcessTree, MissingProgramFailsToStart) {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = "/nonexistent/kovra-no-such-program";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = spawn_tree(request);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), ENOENT);
}

// A released run's holder serves the next start, and the keeper forks the holders of the others.
// Nothing a run, or anything else, does to a holder or to the keeper may reach the runs after it: a
// stopped holder or keeper must not hold up a start, and limits, nice value, processor affinity, OOM
// score, scheduling policy or I/O priority set on either must not pass to a later run.

pid_t holder_of(const ProcessTree& tree) { return testing_process::holder_of_program(tree.pid()); }

// What a process passes on to the programs it starts and a run can change from outside.
struct Attributes {
  std::vector<std::pair<rlim_t, rlim_t>> limits;  // every resource limit, soft and hard
  int nice = 0;
  std::vector<int> cpus;
  std::string oom_score_adj;
  int policy = 0;
  int priority = 0;
  int io_priority = 0;
  bool operator==(const Attributes&) const = default;
};

void PrintTo(const Attributes& a, std::ostream* out) {
  *out << "limits";
  for (const auto& [soft, hard] : a.limits) *out << ' ' << soft << ':' << hard;
  *out << ", nice " << a.nice << ", cpus";
  for (int cpu : a.cpus) *out << ' ' << cpu;
  *out << ", oom_score_adj " << a.oom_score_adj << ", policy " << a.policy << ", priority " << a.priority
       << ", I/O priority " << a.io_priority;
}

// The I/O class and level a process's I/O gets. The class "none" stands for the class and level its
// scheduling policy and nice value give, and is read as those.
int io_priority_of(pid_t pid, int policy, int nice) {
  constexpr int kWhoProcess = 1;
  constexpr int kClassShift = 13;
  const long raw = ::syscall(SYS_ioprio_get, kWhoProcess, pid);
  if (raw < 0) return -1;
  if ((raw >> kClassShift) != 0) return static_cast<int>(raw);
  const int io_class = policy == SCHED_IDLE ? 3 : policy == SCHED_FIFO || policy == SCHED_RR ? 1 : 2;
  return io_class << kClassShift | (nice + 20) / 5;
}

std::optional<Attributes> attributes_of(pid_t pid) {
  Attributes out;
  for (int resource = 0; resource < RLIMIT_NLIMITS; ++resource) {
    rlimit limit{};
    if (::prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &limit) != 0) return std::nullopt;
    out.limits.emplace_back(limit.rlim_cur, limit.rlim_max);
  }
  errno = 0;
  out.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (errno != 0) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.cpus.push_back(cpu);
  }
  std::ifstream oom("/proc/" + std::to_string(pid) + "/oom_score_adj");
  if (!(oom >> out.oom_score_adj)) return std::nullopt;
  out.policy = ::sched_getscheduler(pid);
  sched_param param{};
  if (out.policy < 0 || ::sched_getparam(pid, &param) != 0) return std::nullopt;
  out.priority = param.sched_priority;
  out.io_priority = io_priority_of(pid, out.policy, out.nice);
  return out;
}

// The application's own attributes (this test program's): every run must start with them.
Attributes application_attributes() {
  const auto own = attributes_of(::getpid());
  EXPECT_TRUE(own);
  return own.value_or(Attributes{});
}

// The keeper's pid, once a first run has made sure that it runs.
pid_t running_keeper() {
  auto warm = spawn_helper({"exit:0"});
  EXPECT_TRUE(warm);
  if (warm) wait_child(*warm);
  return keeper_pid();
}

// A shell command that changes one attribute of the process whose pid is in $H, as a run's program
// can do to its own holder (its parent), to the keeper, or to any other holder of the same user.
struct Change {
  const char* what;
  std::string command;
};

std::vector<Change> changes(const Attributes& app) {
  std::vector<Change> out = {
      {"open files limit", "prlimit --pid $H --nofile=77:77"},
      {"nice value", "renice -n 7 -p $H"},
      {"OOM score", "echo 321 > /proc/$H/oom_score_adj"},
      {"scheduling policy", "chrt --idle -p 0 $H"},
      {"I/O class", "ionice -c 3 -p $H"},
  };
  // Only where the application may run on more than one processor can a holder's affinity differ.
  if (app.cpus.size() > 1)
    out.push_back({"processor affinity", "taskset -pc " + std::to_string(app.cpus[0]) + " $H"});
  return out;
}

void apply_change(const Change& change, pid_t target) {
  ASSERT_EQ(std::system(("H=" + std::to_string(target) + "; (" + change.command + ") >/dev/null").c_str()), 0)
      << change.what;
}

// The next run must start with the application's attributes, whoever serves it.
void expect_next_run_starts_as_the_application(const Attributes& app, const char* what) {
  auto next = spawn_helper({"pause"});
  ASSERT_TRUE(next) << what;
  EXPECT_EQ(attributes_of(next->pid()), app) << what;
  next->terminate();
}

TEST(ProcessTree, ARunsChangesToItsHolderNeverReachTheNextRun) {
  const Attributes app = application_attributes();
  (void)running_keeper();
  for (const Change& change : changes(app)) {
    auto changer = spawn_program("/bin/sh", {"-c", "H=$PPID; " + change.command});
    ASSERT_TRUE(changer) << change.what;
    ASSERT_EQ(wait_child(*changer).exit_code, 0) << change.what;
    const pid_t holder = holder_of(*changer);
    ASSERT_NE(attributes_of(holder), app) << change.what << ": the run did not change its holder";
    changer.reset();
    expect_next_run_starts_as_the_application(app, change.what);
  }
}

TEST(ProcessTree, ChangesToAHolderWhileItWaitsNeverReachTheRunItIsSent) {
  // Another run's program (or anything else of the user) may change a holder that waits for its next
  // start; the start sent to it must still run with the application's attributes, and only once.
  const Attributes app = application_attributes();
  for (const Change& change : changes(app)) {
    auto last = spawn_helper({"exit:0"});
    ASSERT_TRUE(last) << change.what;
    ASSERT_EQ(wait_child(*last).exit_code, 0) << change.what;
    const pid_t holder = holder_of(*last);
    const pid_t program = last->pid();
    last.reset();
    ASSERT_TRUE(testing_process::wait_until_idle(holder, program)) << change.what;
    apply_change(change, holder);
    ASSERT_NE(attributes_of(holder), app) << change.what << ": the holder did not change";
    expect_next_run_starts_as_the_application(app, change.what);
  }
}

// The application keeps at most four released holders; more runs at once than that come, some of
// them, through holders new from the keeper.
constexpr int kMoreRunsThanKeptHolders = 6;

TEST(ProcessTree, ChangesToTheKeeperNeverReachARunAndTheChangedKeeperIsReplaced) {
  // The keeper forks every holder. Changed (by a run that found it as its holder's parent, or by
  // anything else of the user), it must fork none for later runs: those start with the application's
  // attributes whichever holder serves them, and another keeper takes the changed one's place.
  const Attributes app = application_attributes();
  for (const Change& change : changes(app)) {
    const pid_t keeper = running_keeper();
    apply_change(change, keeper);
    ASSERT_NE(attributes_of(keeper), app) << change.what << ": the keeper did not change";
    std::vector<std::unique_ptr<ProcessTree>> runs;
    for (int i = 0; i < kMoreRunsThanKeptHolders; ++i) {
      runs.push_back(spawn_helper({"pause"}));
      ASSERT_TRUE(runs.back()) << change.what << ", run " << i;
      EXPECT_EQ(attributes_of(runs.back()->pid()), app) << change.what << ", run " << i;
    }
    EXPECT_NE(keeper_pid(), keeper) << change.what << ": the changed keeper still forks holders";
    for (auto& run : runs) run->terminate();
  }
}

TEST(ProcessTree, NoRunStartsWithValuesOtherThanTheApplicationsFirst) {
  // Every run starts with the application's values as they were when its first keeper started. Once
  // the application's own change, a keeper it starts would pass the new ones on: no run starts
  // through such a keeper; the holders that still have the first values serve on.
  const Attributes app = application_attributes();
  const pid_t keeper = running_keeper();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit fewer{files.rlim_cur - 1, files.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fewer), 0);
  // The keeper is changed alike, so that another is started from the application as it is now.
  ASSERT_EQ(::prlimit(keeper, RLIMIT_NOFILE, &fewer, nullptr), 0);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = kHelper;
  request.arguments = {"pause"};
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  std::vector<std::unique_ptr<ProcessTree>> runs;
  std::optional<int> refused;
  for (int i = 0; i < kMoreRunsThanKeptHolders && !refused; ++i) {
    auto tree = spawn_tree(request);
    if (!tree) {
      refused = tree.error();
      break;
    }
    EXPECT_EQ(attributes_of((*tree)->pid()), app) << "run " << i;
    runs.push_back(std::move(*tree));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(refused, kStartAttributesChanged);
  for (auto& run : runs) run->terminate();
  expect_next_run_starts_as_the_application(app, "once the application has its first values again");
}

// The text of a file, empty when there is none.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits, through a pidfd, until the process has ended.
bool ends_soon(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 60'000) == 1;
}

// The holder the keeper keeps ready for its next new holder, while every holder the application kept
// serves one of the `busy` runs: the one child of the keeper with no run.
pid_t waiting_holder_of(pid_t keeper, const std::vector<std::unique_ptr<ProcessTree>>& busy) {
  for (int i = 0; i < 6000; ++i) {
    const auto table = read_process_table();
    std::vector<pid_t> idle;
    for (const ProcInfo& p : table) {
      const bool serves =
          std::any_of(table.begin(), table.end(), [&](const ProcInfo& q) { return q.ppid == p.pid; }) ||
          std::any_of(busy.begin(), busy.end(), [&](const auto& run) { return holder_of(*run) == p.pid; });
      if (p.ppid == keeper && p.state == 'S' && !serves) idle.push_back(p.pid);
    }
    if (idle.size() == 1) return idle.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

TEST(ProcessTree, AStartDoesNotWaitOnAStoppedHolderOrKeeperAndRunsOnce) {
  // A holder or keeper stopped (SIGSTOP, as `kill -STOP` from any program of the user) never answers.
  // A start that nothing began must go elsewhere, and what was stopped must never start it once it
  // goes on. A start whose holder was stopped after it started the program must not be reported as
  // not started (a user would run it again): the program ran once, and how it ended is unknown.
  ScratchDir dir;
  enum class Stopped { KeptAfterFree, KeptBeforeRelease, KeepersWaitingHolder, Keeper, KeptAfterItsStart };
  struct Case {
    const char* when;
    Stopped stopped;
  };
  int round = 0;
  for (const Case& c :
       {Case{"a kept holder stopped after it said it was free", Stopped::KeptAfterFree},
        Case{"a kept holder stopped before its release", Stopped::KeptBeforeRelease},
        Case{"the keeper's waiting holder stopped", Stopped::KeepersWaitingHolder},
        Case{"the keeper stopped", Stopped::Keeper},
        Case{"a kept holder stopped right after it started the program", Stopped::KeptAfterItsStart}}) {
    const std::string trace = dir.file("started-" + std::to_string(++round));
    // Runs that keep every kept holder busy, so that the start goes through the keeper.
    std::vector<std::unique_ptr<ProcessTree>> busy;
    pid_t stopped = 0;
    std::optional<testing_process::HolderCatch> catcher;
    if (c.stopped == Stopped::KeepersWaitingHolder || c.stopped == Stopped::Keeper) {
      for (int i = 0; i < kMoreRunsThanKeptHolders - 1; ++i) {
        busy.push_back(spawn_helper({"pause"}));
        ASSERT_TRUE(busy.back()) << c.when;
      }
      stopped = c.stopped == Stopped::Keeper ? keeper_pid() : waiting_holder_of(keeper_pid(), busy);
    } else {
      auto last = spawn_helper({"exit:0"});
      ASSERT_TRUE(last) << c.when;
      ASSERT_EQ(wait_child(*last).exit_code, 0) << c.when;
      stopped = holder_of(*last);
      const pid_t program = last->pid();
      if (c.stopped == Stopped::KeptBeforeRelease) {
        ASSERT_EQ(::kill(stopped, SIGSTOP), 0) << c.when;
      }
      last.reset();
      if (c.stopped != Stopped::KeptBeforeRelease) {
        ASSERT_TRUE(testing_process::wait_until_idle(stopped, program)) << c.when;
      }
      if (c.stopped == Stopped::KeptAfterItsStart) {
        catcher.emplace(stopped);
        if (!catcher->traced()) GTEST_SKIP() << "this system does not let the test trace the holder";
      }
    }
    ASSERT_GT(stopped, 0) << c.when;
    // Signalled through a pidfd from here on: once it has ended, its pid may name another process.
    const UniqueFd stopped_fd(static_cast<int>(::syscall(SYS_pidfd_open, stopped, 0)));
    ASSERT_TRUE(stopped_fd) << c.when;
    if (!catcher && c.stopped != Stopped::KeptBeforeRelease) {
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, stopped_fd.get(), SIGSTOP, nullptr, 0), 0) << c.when;
    }

    auto start = std::async(std::launch::async, [&] {
      return spawn_program("/bin/sh", {"-c", "echo x >> " + trace});
    });
    if (catcher) {
      const bool caught = catcher->stop_after_start(
          [&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          [&] { return file_text(trace) == "x\n"; });
      ASSERT_TRUE(caught) << c.when << ": the start did not reach the holder";
    }
    // Far longer than any wait of a start on a holder or keeper that is slow to answer.
    const bool returned = start.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << c.when << ": the start still waits on what was stopped";
    ::syscall(SYS_pidfd_send_signal, stopped_fd.get(), SIGCONT, nullptr, 0);
    auto next = start.get();
    ASSERT_TRUE(next) << c.when << ": the start was reported as not started";
    if (c.stopped == Stopped::KeptAfterItsStart) {
      EXPECT_EQ(next->poll_child().kind, ChildState::Unreadable) << c.when;
    } else {
      EXPECT_NE(holder_of(*next), stopped) << c.when;
      EXPECT_EQ(wait_child(*next).exit_code, 0) << c.when;
    }
    next.reset();
    for (auto& run : busy) run->terminate();
    // Once it goes on, what did not answer must not start the request it was sent: it was ended.
    EXPECT_TRUE(ends_soon(stopped_fd.get())) << c.when << ": what did not answer was left to go on";
    EXPECT_EQ(file_text(trace), "x\n") << c.when;
  }
}

}  // namespace
}  // namespace kovra::platform::process
