#include "platform/process/keeper_program/child_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/process/file_confinement.hpp"

namespace kovra::platform::process {
namespace {

// The kernel's form of a signal action (x86-64 and the other 64-bit ports): the C library's
// sigaction refuses the two signals it keeps for itself, which the keeper may hold ignored.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr int kSignals = 64;

bool read_action(int sig, KernelAction& action) {
  return ::syscall(SYS_rt_sigaction, sig, nullptr, &action, sizeof action.mask) == 0;
}

// The child's frames are small, but a sanitizer build makes them larger: room to spare.
constexpr std::size_t kStackSize = 256 * 1024;

// Everything the child reads, made before the clone: the child itself only makes system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // nullptr: the keeper's own
  const int* fds;
  std::uint64_t changed;              // bit sig - 1: that signal goes back to the default
  std::uint64_t address_space_limit;  // 0: the keeper's own limit stays
  int ruleset;                        // -1: the program may open what its user may
  int error;  // written by the child when a step fails; read once the keeper runs again
};

// Runs in the child, on the shared stack, until execve replaces the memory it shares.
int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // Every signal is blocked here (start blocks them before the clone); a disposition the keeper
  // changed goes back to the default before any can be delivered. Handled signals would be reset
  // by execve anyway, but not ignored ones, and a handler must never run on this stack.
  const KernelAction deflt{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kSignals; ++sig) {
    if ((plan.changed >> (sig - 1) & 1) != 0)
      ::syscall(SYS_rt_sigaction, sig, &deflt, nullptr, sizeof deflt.mask);
  }
  bool ok = ::setpgid(0, 0) == 0;
  for (int i = 0; ok && i < 3; ++i) {
    // A descriptor already in place only loses its close-on-exec flag.
    ok = plan.fds[i] == i ? ::fcntl(i, F_SETFD, 0) == 0 : ::dup2(plan.fds[i], i) == i;
  }
  if (ok && plan.working_dir != nullptr) ok = ::chdir(plan.working_dir) == 0;
  if (ok && plan.address_space_limit != 0) {
    // Soft and hard alike, so the program cannot raise it again; the child has limits of its own
    // (it shares the holder's memory, not its process attributes), so the holder keeps its values.
    const rlimit limit{plan.address_space_limit, plan.address_space_limit};
    ok = ::setrlimit(RLIMIT_AS, &limit) == 0;
  }
  // Last before the descriptors close (the ruleset's among them): the confinement is the child's
  // own, like its limits, and execve is the first thing it governs.
  if (ok && plan.ruleset >= 0) {
    const int refused = confine_self(plan.ruleset);
    if (refused != 0) errno = refused;
    ok = refused == 0;
  }
  if (ok) ok = ::close_range(3, ~0U, 0) == 0;
  sigset_t none;
  sigemptyset(&none);
  if (ok) ok = ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  if (ok) ::execve(plan.program, plan.argv, plan.envp);
  plan.error = errno != 0 ? errno : ECHILD;
  ::_exit(127);
}

}  // namespace

ChildStarter::ChildStarter() : stack_(new char[kStackSize]) {
  for (int sig = 1; sig <= kSignals; ++sig) {
    KernelAction current{};
    if (read_action(sig, current) && current.handler != SIG_DFL) changed_ |= std::uint64_t{1} << (sig - 1);
  }
}

int ChildStarter::start(const SpawnRequest& request, const int fds[3], pid_t& pid, UniqueFd& pidfd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.name.empty() ? request.program.c_str() : request.name.c_str()));
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The ruleset is made here, where a place that cannot be opened fails the start with its errno;
  // the child only applies it.
  UniqueFd ruleset;
  if (request.readable_only) {
    auto made = make_read_only_ruleset(*request.readable_only);
    if (!made) return made.error();
    ruleset = std::move(*made);
  }
  ChildPlan plan{request.program.c_str(),
                 argv.data(),
                 envp.data(),
                 request.working_dir.empty() ? nullptr : request.working_dir.c_str(),
                 fds,
                 changed_,
                 request.address_space_limit,
                 ruleset.get(),
                 0};
  // No signal may reach the child before it has set the dispositions back; the keeper's own mask
  // returns as soon as the child has called execve or ended.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  // CLONE_PIDFD hands back the pidfd the holder watches the child's end through, in the same call.
  // The exit signal stays SIGCHLD: an exec resets it to SIGCHLD whatever the clone asked, so the
  // program's end signals the holder either way.
  int child_pidfd = -1;
  const pid_t child = ::clone(child_main, stack_.get() + kStackSize,
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &child_pidfd);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return clone_error;
  UniqueFd watched(child_pidfd);
  if (plan.error != 0) {
    ::waitpid(child, nullptr, 0);
    return plan.error;
  }
  pid = child;
  pidfd = std::move(watched);
  return 0;
}

}  // namespace kovra::platform::process
