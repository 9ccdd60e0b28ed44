// The run keeper and its holders as a run's start sees them: whatever stops or changes a holder or the
// keeper (a run's own program, or any other program of the user) must neither hold up a later start,
// nor run it twice, nor reach the program it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/keeper.hpp"
#include "platform/process/test_support.hpp"
#include "platform/process/tree.hpp"

namespace kovra::platform::process {
namespace {

using testing_process::kHelper;
using testing_process::ScratchDir;
using testing_process::spawn_helper;
using testing_process::spawn_program;
using testing_process::wait_child;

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
