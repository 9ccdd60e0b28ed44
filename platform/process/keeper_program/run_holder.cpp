#include "platform/process/keeper_program/run_holder.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/process/proc_table.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kovra::platform::process {
namespace {

// How long the release goes on killing what is left of a run (processes stuck in the kernel may
// take a while to end); anything left after that comes to the keeper.
constexpr auto kEndDeadline = std::chrono::seconds(5);

class RunHolder {
 public:
  RunHolder(int status, pid_t program, UniqueFd pidfd, int signals)
      : status_(status), program_(program), pidfd_(std::move(pidfd)), signals_(signals) {}

  // Serves the run until the release, then ends it (end_run).
  HoldEnd run() {
    for (;;) {
      pollfd fds[3] = {{status_, POLLIN, 0}, {exited_ ? -1 : pidfd_.get(), POLLIN, 0}, {signals_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;  // EINTR: look again
      if (fds[1].revents != 0) note_exit();
      if (fds[2].revents != 0) read_signals();
      if (fds[0].revents == 0) continue;
      const Release release = was_released();
      if (release == Release::Not) continue;
      if (!end_run()) return HoldEnd::Failed;
      return release == Release::Kept ? HoldEnd::Finished : HoldEnd::Closed;
    }
  }

  // The application let go of the run (or is gone). It stops a tree before letting go of it, so
  // mostly nothing is left; whatever is still alive would be a run nobody watches, and ends here.
  // Once nothing of the run is alive, the program and every ended orphan are reaped and the holder
  // is as clean as a new one: true. False when something would not end in time; the holder must
  // then end, and what is left comes to the keeper.
  bool end_run() {
    if (!exited_) {
      ::kill(-program_, SIGKILL);  // unreaped, so still the run's group
      ::kill(program_, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
    for (int round = 0; !nothing_alive_below(); ++round) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (const ProcInfo& p : descendants_of(::getpid(), read_process_table())) {
        if (is_live(p)) signal_if_same(p.pid, p.start_time, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
    }
    // Every child left is a zombie, and nothing alive remains to leave another.
    while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
    }
    return true;
  }

 private:
  enum class Release { Not, Kept, Closed };

  // During a run the application writes nothing on the status socket but the release byte, which
  // keeps the socket for the holder's next run; closing the socket (or ending) releases it too.
  Release was_released() {
    char byte;
    ssize_t n;
    do {
      n = ::recv(status_, &byte, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Release::Not;
    return n == 1 && byte == kReleaseRun ? Release::Kept : Release::Closed;
  }

  // True when no process of the run is alive. An ended process has no children (they come here), so
  // it is enough that every child of the holder has ended: waitid without WEXITED counts only the
  // live ones.
  static bool nothing_alive_below() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
  }

  void note_exit() {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return;
    }
    ExitReport report;
    // Killed or dumped: the shell convention, 128 + the signal number.
    report.code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // Nothing of the run is left then, nor can anything of it start again: the application need not
    // look for what is left of its tree.
    report.nothing_left = nothing_alive_below() ? 1 : 0;
    (void)send_all(status_, &report, sizeof report);
    exited_ = true;
  }

  void read_signals() {
    signalfd_siginfo infos[8];
    while (::read(signals_, infos, sizeof infos) == static_cast<ssize_t>(sizeof infos)) {
    }
    reap_orphans();
  }

  // Orphans of the run that ended are reaped here; the program waits for the release. waitid names
  // the ended children in the order the kernel keeps them; an ended program stops the walk, and the
  // orphans behind it are reaped when the holder ends. Until then they are zombies, which no run
  // counts as alive.
  void reap_orphans() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || info.si_pid == 0) return;
      if (info.si_pid == program_) return;
      ::waitpid(info.si_pid, nullptr, WNOHANG | __WALL);
    }
  }

  int status_;
  pid_t program_;
  UniqueFd pidfd_;
  int signals_;
  bool exited_ = false;
};

}  // namespace

UniqueFd become_holder() {
  ::prctl(PR_SET_NAME, "kovra-run-holder", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  return UniqueFd(::signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));
}

bool StartGate::pass() const { return attributes.unchanged() && take_claim(claim); }

HoldEnd hold_run(int status, int signals, const SpawnRequest& request, UniqueFd (&fds)[3],
                 ChildStarter& starter, const StartGate& gate) {
  StartReport started;
  started.holder = ::getpid();
  UniqueFd pidfd;
  if (!gate.pass()) {
    // Started nothing: the application sends the start elsewhere, if it still waits for it at all.
    for (UniqueFd& fd : fds) fd.reset();
    started.error = kStartDeclined;
    (void)send_all(status, &started, sizeof started);
    return HoldEnd::Declined;
  }
  if (signals < 0) {
    started.error = EMFILE;
  } else {
    const int child_fds[3] = {fds[0].get(), fds[1].get(), fds[2].get()};
    pid_t pid = 0;
    started.error = starter.start(request, child_fds, pid, pidfd);
    started.pid = pid;
  }
  // The program holds its own copies; the holder's would keep the run's pipes open.
  for (UniqueFd& fd : fds) fd.reset();
  if (started.error != 0) {
    const bool told = send_all(status, &started, sizeof started);
    if (signals < 0) return HoldEnd::Failed;  // a holder that cannot watch its runs serves none
    return told ? HoldEnd::Finished : HoldEnd::Closed;
  }
  RunHolder holder(status, started.pid, std::move(pidfd), signals);
  // An application that is gone before it learnt of the start gets no run.
  if (!send_all(status, &started, sizeof started))
    return holder.end_run() ? HoldEnd::Closed : HoldEnd::Failed;
  return holder.run();
}

}  // namespace kovra::platform::process
