// A released run's holder serves the next start (keeper.hpp). Nothing a run, or anything else, does to
// that holder may reach the runs after it: a stopped holder must not hold up a start, and limits,
// nice value, processor affinity or OOM score set on a holder must not pass to the next run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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

#include "platform/process/test_support.hpp"

namespace kovra::platform::process {
namespace kept_holder_test {
namespace {

using testing_process::alive;
using testing_process::kHelper;
using testing_process::proc_stat_of;
using testing_process::ScratchDir;

std::unique_ptr<ProcessTree> start_run(const std::string& program, std::vector<std::string> args) {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = program;
  request.arguments = std::move(args);
  request.working_dir = "/";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = spawn_tree(request);
  EXPECT_TRUE(tree.has_value()) << (tree ? 0 : tree.error());
  return tree ? std::move(*tree) : nullptr;
}

ChildState wait_for_end(ProcessTree& tree) {
  for (int i = 0; i < 6000; ++i) {
    auto state = tree.poll_child();
    if (state.kind != ChildState::Running) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// The holder of a tree whose program is still there (running, or ended and not yet reaped).
pid_t holder_of(const ProcessTree& tree) {
  const auto program = proc_stat_of(tree.pid());
  return program ? program->ppid : 0;
}

// Waits until a released run's holder has reaped the run's program and sleeps: it has said it is free
// and waits for the next start.
void wait_until_idle(pid_t holder, pid_t program) {
  for (int i = 0; i < 6000; ++i) {
    const auto p = proc_stat_of(program);
    const auto h = proc_stat_of(holder);
    if ((!p || p->ppid != holder) && h && h->state == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "holder " << holder << " did not become idle";
}

void expect_gone_soon(pid_t pid, const char* what) {
  for (int i = 0; i < 6000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(alive(pid)) << what << " " << pid;
}

// What a process passes on to the programs it starts and a run can change from outside.
struct Attributes {
  std::vector<std::pair<rlim_t, rlim_t>> limits;  // every resource limit, soft and hard
  int nice = 0;
  std::vector<int> cpus;
  std::string oom_score_adj;
  bool operator==(const Attributes&) const = default;
};

void PrintTo(const Attributes& a, std::ostream* out) {
  *out << "limits";
  for (const auto& [soft, hard] : a.limits) *out << ' ' << soft << ':' << hard;
  *out << ", nice " << a.nice << ", cpus";
  for (int cpu : a.cpus) *out << ' ' << cpu;
  *out << ", oom_score_adj " << a.oom_score_adj;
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
  return out;
}

// The keeper's own attributes: every holder is forked with them, and every run must start with them.
Attributes keeper_attributes() {
  // A first run makes sure the keeper runs.
  auto warm = start_run(kHelper, {"exit:0"});
  EXPECT_TRUE(warm);
  if (warm) wait_for_end(*warm);
  const auto keeper = attributes_of(keeper_pid());
  EXPECT_TRUE(keeper);
  return keeper.value_or(Attributes{});
}

// A shell command that changes one attribute of the process whose pid is in $H, as a run's program
// can do to its own holder (its parent) or to any other holder of the same user.
struct Change {
  const char* what;
  std::string command;
};

std::vector<Change> changes(const Attributes& keeper) {
  std::vector<Change> out = {
      {"open files limit", "prlimit --pid $H --nofile=77:77"},
      {"nice value", "renice -n 7 -p $H"},
      {"OOM score", "echo 321 > /proc/$H/oom_score_adj"},
  };
  // Only where the keeper may run on more than one processor can a holder's affinity differ.
  if (keeper.cpus.size() > 1)
    out.push_back({"processor affinity", "taskset -pc " + std::to_string(keeper.cpus[0]) + " $H"});
  return out;
}

// The next run must start with the keeper's attributes, whoever serves it.
void expect_next_run_starts_as_the_keeper(const Attributes& keeper, const char* what) {
  auto next = start_run(kHelper, {"pause"});
  ASSERT_TRUE(next) << what;
  EXPECT_EQ(attributes_of(next->pid()), keeper) << what;
  next->terminate();
}

TEST(KeptHolder, ARunsChangesToItsHolderNeverReachTheNextRun) {
  const Attributes keeper = keeper_attributes();
  for (const Change& change : changes(keeper)) {
    auto changer = start_run("/bin/sh", {"-c", "H=$PPID; " + change.command});
    ASSERT_TRUE(changer) << change.what;
    ASSERT_EQ(wait_for_end(*changer).exit_code, 0) << change.what;
    const pid_t holder = holder_of(*changer);
    ASSERT_NE(attributes_of(holder), keeper) << change.what << ": the run did not change its holder";
    changer.reset();
    expect_next_run_starts_as_the_keeper(keeper, change.what);
  }
}

TEST(KeptHolder, ChangesToAHolderWhileItWaitsNeverReachTheRunItIsSent) {
  // Another run's program (or anything else of the user) may change a holder that waits for its next
  // start; the start sent to it must still run with the keeper's attributes, and only once.
  const Attributes keeper = keeper_attributes();
  for (const Change& change : changes(keeper)) {
    auto last = start_run(kHelper, {"exit:0"});
    ASSERT_TRUE(last) << change.what;
    ASSERT_EQ(wait_for_end(*last).exit_code, 0) << change.what;
    const pid_t holder = holder_of(*last);
    const pid_t program = last->pid();
    last.reset();
    wait_until_idle(holder, program);
    ASSERT_EQ(std::system(("H=" + std::to_string(holder) + "; (" + change.command + ") >/dev/null").c_str()),
              0)
        << change.what;
    ASSERT_NE(attributes_of(holder), keeper) << change.what << ": the holder did not change";
    expect_next_run_starts_as_the_keeper(keeper, change.what);
  }
}

TEST(KeptHolder, AStartDoesNotWaitOnAStoppedHolderAndRunsOnceElsewhere) {
  // A kept holder stopped (SIGSTOP, as `kill -STOP` from any program of the user) never answers. The
  // start sent to it must go elsewhere, and the stopped holder must never start it once it goes on.
  ScratchDir dir;
  struct Case {
    const char* when;
    bool before_release;
  };
  for (const Case& c :
       {Case{"stopped after it said it was free", false}, Case{"stopped before its release", true}}) {
    auto last = start_run(kHelper, {"exit:0"});
    ASSERT_TRUE(last) << c.when;
    ASSERT_EQ(wait_for_end(*last).exit_code, 0) << c.when;
    const pid_t holder = holder_of(*last);
    const pid_t program = last->pid();
    ASSERT_GT(holder, 0) << c.when;
    if (c.before_release) {
      ASSERT_EQ(::kill(holder, SIGSTOP), 0) << c.when;
      last.reset();
    } else {
      last.reset();
      wait_until_idle(holder, program);
      ASSERT_EQ(::kill(holder, SIGSTOP), 0) << c.when;
    }

    const std::string trace = dir.file(std::string("started-") + (c.before_release ? "1" : "2"));
    auto start = std::async(std::launch::async, [&] {
      return start_run("/bin/sh", {"-c", "echo x >> " + trace});
    });
    // Far longer than any wait of a start on a holder that is slow to answer.
    const bool returned = start.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << c.when << ": the start still waits on the stopped holder";
    const bool still_stopped = proc_stat_of(holder) && proc_stat_of(holder)->state == 'T';
    ::kill(holder, SIGCONT);
    auto next = start.get();
    ASSERT_TRUE(next) << c.when;
    if (returned) {
      EXPECT_FALSE(still_stopped && holder_of(*next) == holder) << c.when;
    }
    EXPECT_EQ(wait_for_end(*next).exit_code, 0) << c.when;
    next.reset();
    // Once it goes on, the holder that did not answer must not start the request it was sent.
    expect_gone_soon(holder, "the holder that did not answer");
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "x\n") << c.when;
  }
}

}  // namespace
}  // namespace kept_holder_test
}  // namespace kovra::platform::process
