// The run keeper program (keeper.hpp): started by the application with its control socket on
// descriptor 3 and the application's pid as its one argument. It is linked statically and maps
// little beyond its own code, so that the fork of each run's holder copies next to nothing.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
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
#include "platform/process/keeper_program/run_holder.hpp"
#include "platform/process/keeper_wire.hpp"
#include "platform/process/proc_table.hpp"

namespace kovra::platform::process {
namespace {

// What the keeper's first receive of a request takes: room for a command with a long environment.
constexpr std::size_t kRequestBuffer = 64 * 1024;
// How long ending the leftovers of runs goes on (processes stuck in the kernel may take a while).
constexpr auto kLeftoverDeadline = std::chrono::seconds(5);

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

// How many holders wait for runs at most; more are let go as their runs end.
constexpr std::ptrdiff_t kMaxWaiting = 4;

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
    if (::getppid() != app_ || !signals_) end_everything();
    starter_.emplace();  // after the dispositions above, which runs must not inherit
    fork_holder();       // the first start finds its holder ready too
    for (;;) serve_once();
  }

 private:
  // A holder of the pool and the keeper's end of its socket: requests go out on it, and a byte comes
  // back when the holder is free again.
  struct Holder {
    pid_t pid = 0;
    UniqueFd socket;
    bool busy = false;
  };

  void serve_once() {
    std::vector<pollfd>& fds = poll_set_;
    fds.assign({{control_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}});
    for (const Holder& h : pool_) fds.push_back({h.socket.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) return;  // EINTR: look again
    if (fds[1].revents != 0) read_signals();
    std::vector<int>& ready = ready_holders_;
    ready.clear();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.push_back(fds[i].fd);
    }
    if (!ready.empty()) read_holders(ready);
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
  }

  // The keeper's children are the runs' holders; what a holder leaves when it ends (its ended
  // program, the processes of a holder that was killed) comes here too. A holder leaves the list of
  // live holders only once reaped: until then its pid cannot name another process.
  void reap_children() {
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG | __WALL)) > 0;) std::erase(holders_, pid);
  }

  bool handle_request() {
    UniqueFd fds[kMaxPassedFds];
    int got = 0;
    std::string_view body;
    if (!receive_request(control_.get(), request_bytes_, fds, got, body)) return false;
    KeeperCommand command{};
    std::memcpy(&command, body.data(), std::min(body.size(), sizeof command));
    if (command == KeeperCommand::Start) {
      if (got != 4) return false;
      hand_to_holder(std::string_view(request_bytes_.data(), sizeof(std::uint32_t) + body.size()), fds);
      return true;
    }
    SpawnRequest none;
    if (got != 0 || !decode_request(body, command, none) || command != KeeperCommand::EndLeftovers) return false;
    KeeperReply reply;
    reply.error = end_leftovers();
    return send_all(control_.get(), &reply, sizeof reply);
  }

  // A start goes, as it came, to a waiting holder, which reads it, starts the program and from then
  // on talks to the application alone, over the status socket. Without a waiting holder a new one
  // is forked; once the last waiting one has its run, another is forked for the next start, so that
  // a start seldom waits for a new process's first turn on a busy machine. The keeper's copies of
  // the descriptors close on return, so the holder's end of the status socket is the only one left:
  // the application reads its closing as the holder's end.
  void hand_to_holder(std::string_view request, UniqueFd (&fds)[kMaxPassedFds]) {
    const int passed[kMaxPassedFds] = {fds[0].get(), fds[1].get(), fds[2].get(), fds[3].get()};
    bool handed = false;
    // Each try that fails drops a holder that ended; a few are enough unless new ones end at once.
    for (int attempt = 0; attempt < 8 && !handed; ++attempt) {
      Holder* holder = waiting_holder();
      if (holder == nullptr) break;
      holder->busy = true;
      handed = send_with_fds(holder->socket.get(), request.data(), request.size(), passed, kMaxPassedFds);
      if (!handed) holder->socket.reset();  // it ended while it waited
      std::erase_if(pool_, [](const Holder& h) { return !h.socket; });
    }
    if (!handed) {
      StartReport failed;
      failed.error = fork_error_ != 0 ? fork_error_ : ECHILD;
      (void)send_all(fds[3].get(), &failed, sizeof failed);
    }
    if (waiting_holder(false) == nullptr) fork_holder();
  }

  // The holder freed last, else (when `fork` is set) a new one; nullptr when none. The one freed last
  // ran a moment ago: its memory is still in the caches, and the scheduler still knows its processor.
  Holder* waiting_holder(bool fork = true) {
    for (auto h = pool_.rbegin(); h != pool_.rend(); ++h) {
      if (!h->busy) return &*h;
    }
    return fork && fork_holder() ? &pool_.back() : nullptr;
  }

  // A holder that ended its run is ready for another; one that is gone leaves the pool. Holders past
  // the few that wait are let go (their socket closes, and they end).
  void read_holders(const std::vector<int>& ready) {
    for (Holder& h : pool_) {
      if (std::find(ready.begin(), ready.end(), h.socket.get()) == ready.end()) continue;
      char byte;
      ssize_t n;
      do {
        n = ::recv(h.socket.get(), &byte, 1, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n == 1 && h.busy) {
        h.busy = false;
        // Moved to the back, so the back is the one freed last and the front the one waiting longest.
        Holder back = std::move(h);
        h.socket.reset();
        pool_.push_back(std::move(back));
        break;  // the pool changed; the rest is read at the next wake-up
      }
      h.socket.reset();
    }
    std::erase_if(pool_, [](const Holder& h) { return !h.socket; });
    while (std::count_if(pool_.begin(), pool_.end(), [](const Holder& h) { return !h.busy; }) > kMaxWaiting) {
      pool_.erase(std::find_if(pool_.begin(), pool_.end(), [](const Holder& h) { return !h.busy; }));
    }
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
      for (Holder& h : pool_) (void)h.socket.release();
      (void)ours.release();
      (void)control_.release();
      (void)signals_.release();
      serve_runs(std::move(theirs));
    }
    holders_.push_back(pid);
    pool_.push_back(Holder{pid, std::move(ours), false});
    return true;
  }

  // A holder's life: gets ready, then serves one run after another, saying on its socket when it is
  // free again. A keeper that ends (its socket closes) leaves it nothing to do.
  [[noreturn]] void serve_runs(UniqueFd from_keeper) {
    UniqueFd signals = become_holder();
    for (;;) {
      UniqueFd fds[kMaxPassedFds];
      int got = 0;
      std::string_view body;
      KeeperCommand command{};
      SpawnRequest request;
      if (!receive_request(from_keeper.get(), request_bytes_, fds, got, body) || got != 4) ::_exit(0);
      UniqueFd status = std::move(fds[3]);
      UniqueFd standard[3] = {std::move(fds[0]), std::move(fds[1]), std::move(fds[2])};
      if (!decode_request(body, command, request) || command != KeeperCommand::Start) {
        StartReport refused;
        refused.error = EINVAL;
        (void)send_all(status.get(), &refused, sizeof refused);
      } else if (!hold_run(std::move(status), signals.get(), request, standard, *starter_)) {
        ::_exit(0);
      }
      const char free = 1;
      if (!send_all(from_keeper.get(), &free, 1)) ::_exit(0);
    }
  }

  // The processes below the keeper that belong to no live holder: they came here from a holder
  // that ended (killed from outside, or one that gave up on processes that would not die).
  std::vector<ProcInfo> leftovers(const std::vector<ProcInfo>& table) const {
    const auto below = descendants_of(self_, table);
    std::vector<pid_t> owned(holders_.begin(), holders_.end());
    for (pid_t holder : holders_) {
      for (const ProcInfo& p : descendants_of(holder, table)) owned.push_back(p.pid);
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
  std::optional<ChildStarter> starter_;
  std::vector<pid_t> holders_;  // forked and not yet reaped
  std::vector<Holder> pool_;    // the holders that serve runs: those with a run, then those waiting
  int fork_error_ = 0;          // why the last holder could not be forked
  std::string request_bytes_;   // kept from one request to the next
  std::vector<pollfd> poll_set_;
  std::vector<int> ready_holders_;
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
