#include "platform/process/child_start.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kovra::platform::process {
namespace {

// The child's frames are small, but a sanitizer build makes them larger: room to spare.
constexpr std::size_t kStackSize = 256 * 1024;

// Everything the child reads, made before the clone: the child itself only makes system calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // nullptr: the keeper's own
  const int* fds;
  const sigset_t* changed;
  int error;  // written by the child when a step fails; read once the keeper runs again
};

// Runs in the child, on the shared stack, until execve replaces the memory it shares.
int child_main(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  // Every signal is blocked here (start blocks them before the clone); a disposition the keeper
  // changed goes back to the default before any can be delivered. Handled signals would be reset
  // by execve anyway, but not ignored ones, and a handler must never run on this stack.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(plan.changed, sig) == 1) ::sigaction(sig, &deflt, nullptr);
  }
  bool ok = ::setpgid(0, 0) == 0;
  for (int i = 0; ok && i < 3; ++i) {
    // A descriptor already in place only loses its close-on-exec flag.
    ok = plan.fds[i] == i ? ::fcntl(i, F_SETFD, 0) == 0 : ::dup2(plan.fds[i], i) == i;
  }
  if (ok && plan.working_dir != nullptr) ok = ::chdir(plan.working_dir) == 0;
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
  sigemptyset(&changed_);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) sigaddset(&changed_, sig);
  }
}

int ChildStarter::start(const SpawnRequest& request, const int fds[3], pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ChildPlan plan{request.program.c_str(),
                 argv.data(),
                 envp.data(),
                 request.working_dir.empty() ? nullptr : request.working_dir.c_str(),
                 fds,
                 &changed_,
                 0};
  // No signal may reach the child before it has set the dispositions back; the keeper's own mask
  // returns as soon as the child has called execve or ended.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t child = ::clone(child_main, stack_.get() + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return clone_error;
  if (plan.error != 0) {
    ::waitpid(child, nullptr, 0);
    return plan.error;
  }
  pid = child;
  return 0;
}

}  // namespace kovra::platform::process
