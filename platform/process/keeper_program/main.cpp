// The run keeper program (keeper.hpp): started by the application with its control socket on
// descriptor 3 and the application's pid as its one argument; its first request is the values every
// run must start with. It is linked statically and maps little beyond its own code, so that the fork
// of each run's holder copies next to nothing.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/keeper_program/child_start.hpp"
#include "platform/process/keeper_program/holder_attributes.hpp"
#include "platform/process/keeper_program/run_holder.hpp"
#include "platform/process/keeper_wire.hpp"
#include "platform/process/proc_table.hpp"

namespace kovra::platform::process {
namespace {

// What the keeper's first receive of a request takes: room for a command with a long environment.
constexpr std::size_t kRequestBuffer = 64 * 1024;

// Closes every descriptor of the calling process but the given ones (sorted, all at least 3).
void close_all_but(std::initializer_list<int> keep) {
  unsigned next = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(next, ~0U, 0);
}

// Reads one request (keeper_wire.hpp) into `buffer`, with the descriptors that come with it; `body`
// is the part after the length. The request came in one send, and one receive into a buffer of the
// usual size takes it whole with its descriptors (a receive never goes past the message that carries
// descriptors); a larger one is finished with further reads. False at the end of the stream or for a
// request that cannot be one.
bool receive_request(int socket, std::string& buffer, UniqueFd (&fds)[kMaxPassedFds], int& got,
                     std::string_view& body) {
  buffer.resize(std::max<std::size_t>(buffer.size(), kRequestBuffer));
  got = 0;
  std::size_t have = 0;
  while (have < sizeof(std::uint32_t)) {
    std::size_t n = 0;
    if (!recv_some_with_fds(socket, buffer.data() + have, buffer.size() - have, fds, kMaxPassedFds, got, n))
      return false;
    have += n;
  }
  std::uint32_t size = 0;
  std::memcpy(&size, buffer.data(), sizeof size);
  if (size < sizeof(KeeperCommand) || size > kMaxKeeperRequest || have > sizeof size + size) return false;
  buffer.resize(std::max<std::size_t>(buffer.size(), sizeof size + size));
  if (!read_all(socket, buffer.data() + have, sizeof size + size - have)) return false;
  body = std::string_view(buffer.data() + sizeof size, size);
  return true;
}

class Keeper {
 public:
  Keeper(int control, pid_t app) : control_(control), app_(app), self_(::getpid()) {}

  [[noreturn]] void run() {
    ::prctl(PR_SET_NAME, "kovra-run-keeper", 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t watched;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&watched, s);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    signals_.reset(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
    // The parent-death signal fires when the thread that started the keeper ends, which need not be
    // the application's end: it only wakes the loop, which then looks at the parent itself.
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0);
    if (::getppid() != app_ || !signals_ || !receive_baseline()) end_everything();
    own_values_.emplace(baseline_);
    starter_.emplace();  // after the dispositions above, which runs must not inherit
    fork_holder();       // the first start finds its holder ready too
    for (;;) serve_once();
  }

 private:
  // A holder forked and not yet reaped, and the keeper's end of its socket. A holder takes its status
  // socket from the keeper; from then on it belongs to the application, which sends it its starts,
  // and the keeper sends it nothing more: its end stays open only so that the holder sees the
  // keeper's end.
  struct Holder {
    pid_t pid = 0;
    UniqueFd socket;
    bool handed = false;
  };

  // The values every run must start with, which the application sends first. Read to its exact
  // length: a request with descriptors may follow at once, and a receive would take its bytes too.
  bool receive_baseline() {
    std::uint32_t size = 0;
    if (!read_all(control_.get(), &size, sizeof size) || size > kRequestBuffer) return false;
    request_bytes_.resize(size);
    return read_all(control_.get(), request_bytes_.data(), size) &&
           decode_baseline_request(request_bytes_, baseline_);
  }

  // The keeper wakes for requests and signals only: it is on the way of a start only when the
  // application has no holder of its own free for it.
  void serve_once() {
    pollfd fds[2] = {{control_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;  // EINTR: look again
    if (fds[1].revents != 0) read_signals();
    if (fds[0].revents != 0 && !handle_request()) end_everything();
  }

  void read_signals() {
    signalfd_siginfo infos[8];
    bool children = false;
    for (;;) {
      const ssize_t n = ::read(signals_.get(), infos, sizeof infos);
      if (n < static_cast<ssize_t>(sizeof infos[0])) break;
      const auto count = static_cast<std::size_t>(n) / sizeof infos[0];
      for (std::size_t i = 0; i < count; ++i) {
        const int sig = static_cast<int>(infos[i].ssi_signo);
        if (sig == SIGCHLD) {
          children = true;
        } else if (sig != SIGUSR1 || ::getppid() != app_) {
          end_everything();
        }
      }
      // Fewer than asked for: the queue is empty now, and another read would only say so.
      if (count < std::size(infos)) break;
    }
    if (children) reap_children();
    // Retired, the keeper stays only for what its holders may leave.
    if (retired_ && holders_.empty()) end_everything();
  }

  // The keeper's children are the runs' holders; what a holder leaves when it ends (its ended
  // program, the processes of a holder that was killed) comes here too. A holder leaves the list of
  // live holders only once reaped: until then its pid cannot name another process.
  void reap_children() {
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG | __WALL)) > 0;)
      std::erase_if(holders_, [pid](const Holder& h) { return h.pid == pid; });
  }

  bool handle_request() {
    UniqueFd fds[kMaxPassedFds];
    int got = 0;
    std::string_view body;
    if (!receive_request(control_.get(), request_bytes_, fds, got, body)) return false;
    KeeperCommand command{};
    SpawnRequest none;
    if (!decode_request(body, command, none)) return false;
    switch (command) {
      case KeeperCommand::NewHolder:
        if (got != 1) return false;
        hand_out(std::move(fds[0]));
        return true;
      case KeeperCommand::EndLeftovers: {
        if (got != 0) return false;
        KeeperReply reply;
        reply.error = end_leftovers();
        return send_all(control_.get(), &reply, sizeof reply);
      }
      case KeeperCommand::Retire:
        retire();
        return true;
      default:
        return false;
    }
  }

  // Hands the application's new status socket to a waiting holder, which from then on talks to the
  // application alone, over that socket. The note goes out first, with a pidfd of the holder (its
  // parent has not reaped it, so the pid names it), so the application can end the holder should it
  // not answer. Without a waiting holder a new one is forked; once the waiting one has its socket,
  // another is forked for the next, so that a start seldom waits for a new process's first turn on a
  // busy machine. A keeper whose own values are no longer the baseline hands out none: the holders it
  // forks now would have its values. The keeper's copy of the socket closes on return, so the
  // holder's is the only one left, and the application reads the socket's closing as the holder's end
  // (or, with no holder, as none given).
  void hand_out(UniqueFd status) {
    HolderNote note;
    Holder* holder = nullptr;
    if (retired_) {
      note.error = ECHILD;
    } else if (!own_values_->unchanged()) {
      note.error = kKeeperChanged;
    } else if ((holder = waiting_holder()) == nullptr) {
      note.error = fork_error_ != 0 ? fork_error_ : ECHILD;
    }
    UniqueFd pidfd;
    if (holder != nullptr) {
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, holder->pid, 0)));
      if (!pidfd) note.error = errno;
    }
    if (note.error != 0) {
      (void)send_all(status.get(), &note, sizeof note);
      return;
    }
    note.holder = holder->pid;
    const int attached = pidfd.get();
    if (!send_with_fds(status.get(), &note, sizeof note, &attached, 1)) return;  // nobody waits for it
    const std::string handout = encode_plain_request(KeeperCommand::NewHolder);
    const int passed = status.get();
    holder->handed = true;  // either way it takes nothing from the keeper again
    // One that fails ended while it waited (reaped as it comes); the application sees no answer.
    if (!send_with_fds(holder->socket.get(), handout.data(), handout.size(), &passed, 1))
      holder->socket.reset();
    if (waiting_holder(false) == nullptr) fork_holder();
  }

  // Another keeper serves the application's new runs: the waiting holders go (they have nothing of a
  // run), and once no holder of a run is left, neither is this keeper.
  void retire() {
    retired_ = true;
    for (const Holder& h : holders_) {
      if (!h.handed) ::kill(h.pid, SIGKILL);  // not yet reaped: the pid is still the holder's
    }
    if (holders_.empty()) end_everything();
  }

  // A holder that waits for its first start, else (when `fork` is set) a new one; nullptr when none.
  Holder* waiting_holder(bool fork = true) {
    for (Holder& h : holders_) {
      if (!h.handed) return &h;
    }
    return fork && fork_holder() ? &holders_.back() : nullptr;
  }

  // Forks a holder that waits for runs. On failure the errno is kept for the start that finds no
  // holder.
  bool fork_holder() {
    fork_error_ = 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      fork_error_ = errno;
      return false;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
      fork_error_ = errno;
      return false;
    }
    if (pid == 0) {
      close_all_but({theirs.get()});
      for (Holder& h : holders_) (void)h.socket.release();
      (void)ours.release();
      (void)control_.release();
      (void)signals_.release();
      // Until it has its status socket a holder has nothing of a run: it goes with the keeper, also
      // when stopped (a keeper the application gave up on is killed).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      if (::getppid() != self_) ::_exit(0);
      serve_runs(std::move(theirs));
    }
    holders_.push_back(Holder{pid, std::move(ours), false});
    return true;
  }

  // A holder's life: gets ready and takes its status socket from the keeper. From then on it serves
  // the application alone, on that socket: whenever it is free (new, or its last run released with
  // nothing of it left) it says so and waits there for the application's next start, which comes with
  // its claim (keeper_wire.hpp). The application closing the socket, the keeper's end (the keeper is
  // gone), or values no longer the baseline (a run, or anything else, changed them) end the holder.
  [[noreturn]] void serve_runs(UniqueFd from_keeper) {
    UniqueFd signals = become_holder();
    const HolderAttributes attributes(baseline_);
    UniqueFd fds[kMaxPassedFds];
    int got = 0;
    std::string_view body;
    if (!receive_request(from_keeper.get(), request_bytes_, fds, got, body) || got != 1) ::_exit(0);
    // It serves the application now, whatever becomes of the keeper.
    ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    const UniqueFd status = std::move(fds[0]);
    for (;;) {
      // A holder that was changed ends here rather than pass the change on: the start the application
      // may already have sent it then finds the socket closed and goes elsewhere.
      if (!attributes.unchanged() || !send_all(status.get(), &kHolderFree, 1)) ::_exit(0);
      pollfd wait[2] = {{status.get(), POLLIN, 0}, {from_keeper.get(), POLLIN, 0}};
      int ready;
      do {
        ready = ::poll(wait, 2, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0 || wait[1].revents != 0) ::_exit(0);
      if (!receive_request(status.get(), request_bytes_, fds, got, body) || got != 4) ::_exit(0);
      const UniqueFd claim = std::move(fds[3]);
      KeeperCommand command{};
      SpawnRequest request;
      UniqueFd standard[3] = {std::move(fds[0]), std::move(fds[1]), std::move(fds[2])};
      HoldEnd end = HoldEnd::Finished;
      if (!decode_request(body, command, request) || command != KeeperCommand::Start) {
        StartReport refused;
        refused.error = EINVAL;
        refused.holder = ::getpid();
        if (!send_all(status.get(), &refused, sizeof refused)) end = HoldEnd::Closed;
      } else {
        end = hold_run(status.get(), signals.get(), request, standard, *starter_,
                       StartGate{attributes, claim.get()});
      }
      if (end != HoldEnd::Finished) ::_exit(0);
    }
  }

  // The processes below the keeper that belong to no live holder: they came here from a holder
  // that ended (killed from outside, or one that gave up on processes that would not die).
  std::vector<ProcInfo> leftovers(const std::vector<ProcInfo>& table) const {
    const auto below = descendants_of(self_, table);
    std::vector<pid_t> owned;
    for (const Holder& holder : holders_) {
      owned.push_back(holder.pid);
      for (const ProcInfo& p : descendants_of(holder.pid, table)) owned.push_back(p.pid);
    }
    std::sort(owned.begin(), owned.end());
    std::vector<ProcInfo> out;
    for (const ProcInfo& p : below) {
      if (is_live(p) && !std::binary_search(owned.begin(), owned.end(), p.pid)) out.push_back(p);
    }
    return out;
  }

  // Kills the leftovers until none is left, reaping as it goes. Requests wait meanwhile, so no
  // holder can start between the look at the table and the kills.
  int end_leftovers() {
    const auto deadline = std::chrono::steady_clock::now() + kLeftoverDeadline;
    for (int round = 0;; ++round) {
      reap_children();
      const auto left = leftovers(read_process_table());
      if (left.empty()) return 0;
      if (std::chrono::steady_clock::now() > deadline) return ETIMEDOUT;
      for (const ProcInfo& p : left) signal_if_same(p.pid, p.start_time, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 20 ? 1 : 5));
    }
  }

  // The application is gone: nothing started for it may stay. Kills every process below the keeper
  // (the holders and all their runs) until none is left, reaping as it goes, then ends the keeper.
  [[noreturn]] void end_everything() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0;; ++round) {
      const auto below = descendants_of(self_, read_process_table());
      if (below.empty()) break;
      for (const ProcInfo& p : below) {
        if (is_live(p)) signal_if_same(p.pid, p.start_time, SIGKILL);
      }
      reap_children();
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 20 ? 1 : 5));
    }
    ::_exit(0);
  }

  UniqueFd control_;
  pid_t app_;
  pid_t self_;
  UniqueFd signals_;
  RunAttributes baseline_{};                    // the values every run must start with
  std::optional<HolderAttributes> own_values_;  // the keeper's own, against the baseline
  std::optional<ChildStarter> starter_;
  std::vector<Holder> holders_;  // forked and not yet reaped
  int fork_error_ = 0;           // why the last holder could not be forked
  bool retired_ = false;         // another keeper serves new runs
  std::string request_bytes_;    // kept from one request to the next
};

}  // namespace
}  // namespace kovra::platform::process

int main(int argc, char** argv) {
  using namespace kovra::platform::process;
  // Whatever else the application's start left open (the program's own image among them) goes.
  ::close_range(kKeeperControlFd + 1, ~0U, 0);
  pid_t app = 0;
  const std::string_view given = argc > 1 ? argv[1] : "";
  if (std::from_chars(given.data(), given.data() + given.size(), app).ec != std::errc() || app <= 0) return 2;
  Keeper keeper(kKeeperControlFd, app);
  keeper.run();
}
