#include "platform/process/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/process/child_start.hpp"
#include "platform/process/proc_table.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kovra::platform::process {
namespace {

// Set only in the keeper's environment; its value is the application's pid.
constexpr const char* kKeeperVariable = "KOVRA_RUN_KEEPER";
constexpr int kControlFd = 3;
constexpr std::uint32_t kMaxRequest = 64u << 20;
// What the keeper's first receive of a request takes: room for a command with a long environment.
constexpr std::size_t kRequestBuffer = 64 * 1024;

// The request travels as a 4-byte length (with the three descriptors attached) and then the
// strings, each a 4-byte length and its bytes; the reply is {errno, pid} with the status socket
// attached on success. Both ends are this same program, so native byte order is fine.
struct Reply {
  std::int32_t error = 0;
  std::int32_t pid = 0;
};

void put_u32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

struct PayloadReader {
  std::string_view rest;
  bool ok = true;
  std::uint32_t u32() {
    std::uint32_t value = 0;
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, rest.data(), 4);
    rest.remove_prefix(4);
    return value;
  }
  std::string text() {
    const std::uint32_t size = u32();
    if (!ok || rest.size() < size) {
      ok = false;
      return {};
    }
    std::string out(rest.substr(0, size));
    rest.remove_prefix(size);
    return out;
  }
  void texts(std::vector<std::string>& out) {
    const std::uint32_t count = u32();
    for (std::uint32_t i = 0; i < count && ok; ++i) out.push_back(text());
  }
};

// The whole request as it travels: the 4-byte length, then the payload. It goes out in one send, so
// that the keeper, woken by its first bytes, finds the rest already there instead of sleeping again.
std::string encode(const SpawnRequest& request) {
  std::string out(4, '\0');
  put_text(out, request.program);
  put_text(out, request.working_dir);
  put_u32(out, static_cast<std::uint32_t>(request.arguments.size()));
  for (const auto& a : request.arguments) put_text(out, a);
  put_u32(out, static_cast<std::uint32_t>(request.environment.size()));
  for (const auto& e : request.environment) put_text(out, e);
  put_text(out, request.name);
  const auto size = static_cast<std::uint32_t>(out.size() - 4);
  std::memcpy(out.data(), &size, 4);
  return out;
}

bool decode(std::string_view bytes, SpawnRequest& request) {
  PayloadReader in{bytes};
  request.program = in.text();
  request.working_dir = in.text();
  in.texts(request.arguments);
  in.texts(request.environment);
  request.name = in.text();
  return in.ok && in.rest.empty();
}

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_with_fds(int socket, const void* data, std::size_t size, const int* fds, int count) {
  iovec iov{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)]{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * static_cast<std::size_t>(count));
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  const auto sent = static_cast<std::size_t>(n);
  return send_all(socket, static_cast<const char*>(data) + sent, size - sent);
}

// One receive of up to `size` bytes, `received` of them; descriptors that arrive with them are
// added to `fds` after the `got` already there (close-on-exec), extra ones are closed. False on end
// of stream, an error or descriptors cut off.
bool recv_some_with_fds(int socket, void* data, std::size_t size, UniqueFd* fds, int max, int& got,
                        std::size_t& received) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (got < max) {
        fds[got++].reset(fd);
      } else {
        ::close(fd);
      }
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) return false;
  received = static_cast<std::size_t>(n);
  return true;
}

// Reads exactly `size` bytes, with the descriptors that arrive with them (recv_some_with_fds).
bool recv_with_fds(int socket, void* data, std::size_t size, UniqueFd* fds, int max, int& got) {
  got = 0;
  for (std::size_t have = 0; have < size;) {
    std::size_t n = 0;
    if (!recv_some_with_fds(socket, static_cast<char*>(data) + have, size - have, fds, max, got, n)) return false;
    have += n;
  }
  return true;
}

bool read_all(int socket, char* data, std::size_t size) {
  int none = 0;
  return recv_with_fds(socket, data, size, nullptr, 0, none);
}

// The spawn attributes the keeper starts with: a process group of its own, an empty signal mask and
// every signal at its default (it inherits nothing its parent blocks or ignores). `rc` is the first
// failure's errno, 0 when all is set.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = 0;
  bool actions_made = false;
  bool attr_made = false;

  SpawnSetup() {
    rc = posix_spawn_file_actions_init(&actions);
    actions_made = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    attr_made = actions_made && rc == 0;
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    if (rc == 0)
      rc = posix_spawnattr_setflags(&attr,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~SpawnSetup() {
    if (actions_made) posix_spawn_file_actions_destroy(&actions);
    if (attr_made) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// ---- the keeper process ----

struct Kept {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd status;        // the keeper's end; the application holds the other
  bool exited = false;    // its exit code was sent; it waits unreaped
  bool released = false;  // the application closed its end
  // Ended, and its release not watched by poll for now: the application lets go of a run right
  // after it learns of the end, most often just before its next request, and a wake-up of the
  // keeper for the release alone would cost every run one more switch to the keeper and back.
  bool release_unwatched = false;
};

// How long the keeper sleeps before it looks for the release of an ended child that it does not
// watch; after that it watches the release again.
constexpr int kReleaseLookMs = 50;

class Keeper {
 public:
  Keeper(int control, pid_t app) : control_(control), app_(app), self_(::getpid()) {}

  [[noreturn]] void run() {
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
    for (;;) serve_once();
  }

 private:
  void serve_once() {
    fds_.clear();
    fds_.push_back({control_.get(), POLLIN, 0});
    fds_.push_back({signals_.get(), POLLIN, 0});
    bool unwatched = false;
    for (const Kept& k : kept_) {
      const bool watch_release = !k.released && !k.release_unwatched;
      unwatched = unwatched || k.release_unwatched;
      fds_.push_back({watch_release ? k.status.get() : -1, POLLIN, 0});
      fds_.push_back({k.exited ? -1 : k.pidfd.get(), POLLIN, 0});
    }
    const int ready = ::poll(fds_.data(), fds_.size(), unwatched ? kReleaseLookMs : -1);
    if (ready < 0) return;  // EINTR: look again
    const std::size_t polled = kept_.size();
    // A release not watched is looked for on every wake-up; one that has not come within a look
    // is watched by poll from then on.
    for (std::size_t i = 0; i < polled; ++i) {
      Kept& k = kept_[i];
      if (!k.release_unwatched || k.released) continue;
      if (was_released(k)) {
        release(k);
      } else if (ready == 0) {
        k.release_unwatched = false;
      }
    }
    // Ends next: the application waits for them, the rest can wait for it.
    for (std::size_t i = 0; i < polled; ++i) {
      if (fds_[2 + 2 * i + 1].revents != 0) note_exit(kept_[i]);
    }
    if (fds_[1].revents != 0) read_signals();
    if (fds_[0].revents != 0 && !handle_request()) end_everything();
    for (std::size_t i = 0; i < polled; ++i) {
      if (fds_[2 + 2 * i].revents != 0) release(kept_[i]);
    }
    const std::size_t before = kept_.size();
    std::erase_if(kept_, [](Kept& k) {
      if (!k.exited || !k.released) return false;
      ::waitpid(k.pid, nullptr, 0);  // a zombie already: returns at once
      return true;
    });
    // A released child may have hidden ended orphans behind it (reap_orphans).
    if (kept_.size() != before) reap_orphans();
  }

  // The application never writes on a status socket; it only closes it.
  static bool was_released(const Kept& k) {
    char byte;
    ssize_t n;
    do {
      n = ::recv(k.status.get(), &byte, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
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
    if (children) reap_orphans();
  }

  bool is_kept(pid_t pid) const {
    for (const Kept& k : kept_)
      if (k.pid == pid) return true;
    return false;
  }

  // Orphans of runs that ended come here; the runs' direct children wait for their release. waitid
  // names the ended children in the order the kernel keeps them, without a look through /proc; an
  // ended child that is still kept stops the walk, and the orphans behind it are reaped once it has
  // been released (serve_once). Until then they are zombies, which no run counts as alive.
  void reap_orphans() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || info.si_pid == 0) return;
      if (is_kept(info.si_pid)) return;
      ::waitpid(info.si_pid, nullptr, WNOHANG | __WALL);
    }
  }

  // True when no process below the keeper is alive. An ended process has no children (they come
  // to the keeper), so it is enough that every child of the keeper has ended: waitid without
  // WEXITED counts only the live ones.
  static bool nothing_alive_below() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WSTOPPED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
  }

  void note_exit(Kept& k) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(k.pidfd.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return;
    }
    ExitReport report;
    // Killed or dumped: the shell convention, 128 + the signal number.
    report.code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // Nothing of any run is left then, nor can anything start again below the ended child: the
    // application need not look for what is left of its tree.
    report.nothing_left = nothing_alive_below() ? 1 : 0;
    if (!k.released) (void)send_all(k.status.get(), reinterpret_cast<const char*>(&report), sizeof report);
    k.exited = true;
    k.release_unwatched = !k.released;
  }

  void release(Kept& k) {
    k.released = true;
    // The application stops a tree before letting go of it; one that is still running would be a
    // run nobody watches, so it ends here. Unreaped, its pid is still its group's number.
    if (!k.exited) {
      ::kill(-k.pid, SIGKILL);
      ::kill(k.pid, SIGKILL);
    }
  }

  bool handle_request() {
    // The request came in one send, and one receive into a buffer of the usual size takes it whole
    // with its descriptors (a receive never goes past the message that carries descriptors); a
    // larger one is finished with further reads.
    std::string& payload = request_bytes_;
    payload.resize(std::max<std::size_t>(payload.size(), kRequestBuffer));
    UniqueFd fds[3];
    int got = 0;
    std::size_t have = 0;
    while (have < sizeof(std::uint32_t)) {
      std::size_t n = 0;
      if (!recv_some_with_fds(control_.get(), payload.data() + have, payload.size() - have, fds, 3, got, n))
        return false;
      have += n;
    }
    std::uint32_t size = 0;
    std::memcpy(&size, payload.data(), sizeof size);
    if (size > kMaxRequest || got != 3 || have > sizeof size + size) return false;
    payload.resize(std::max<std::size_t>(payload.size(), sizeof size + size));
    if (!read_all(control_.get(), payload.data() + have, sizeof size + size - have)) return false;
    const std::string_view request_view(payload.data() + sizeof size, size);

    Reply reply;
    UniqueFd app_end;
    SpawnRequest request;
    if (!decode(request_view, request)) {
      reply.error = EINVAL;
    } else {
      reply.error = start(request, fds, reply.pid, app_end);
    }
    const int passed = app_end.get();
    return send_with_fds(control_.get(), &reply, sizeof reply, &passed, app_end ? 1 : 0);
  }

  int start(const SpawnRequest& request, const UniqueFd (&fds)[3], std::int32_t& pid_out, UniqueFd& app_end) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    const int child_fds[3] = {fds[0].get(), fds[1].get(), fds[2].get()};
    pid_t pid = 0;
    UniqueFd pidfd;
    if (int rc = starter_->start(request, child_fds, pid, pidfd); rc != 0) return rc;
    kept_.push_back(Kept{pid, std::move(pidfd), std::move(ours)});
    app_end = std::move(theirs);
    pid_out = pid;
    return 0;
  }

  // The application is gone: nothing started for it may stay. Kills every process below the keeper
  // until none is left, reaping as it goes, then ends the keeper.
  [[noreturn]] void end_everything() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0;; ++round) {
      const auto table = read_process_table();
      const auto below = descendants_of(self_, table);
      if (below.empty()) break;
      for (Kept& k : kept_) {
        if (k.pid != 0) ::kill(-k.pid, SIGKILL);  // unreaped, so still the run's group
      }
      for (const ProcInfo& p : below) {
        if (is_live(p)) signal_if_same(p.pid, p.start_time, SIGKILL);
      }
      for (Kept& k : kept_) {
        if (k.pid != 0 && ::waitpid(k.pid, nullptr, WNOHANG) == k.pid) k.pid = 0;
      }
      for (const ProcInfo& p : below) {
        if (p.ppid == self_ && !is_kept(p.pid)) ::waitpid(p.pid, nullptr, WNOHANG);
      }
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
  std::vector<Kept> kept_;
  std::vector<pollfd> fds_;    // kept from one wait to the next, as is the request buffer
  std::string request_bytes_;
};

// This same program, started as the keeper, becomes it before anything else of the program runs.
__attribute__((constructor)) void become_keeper_when_asked() {
  const char* app = ::getenv(kKeeperVariable);
  if (app == nullptr) return;
  Keeper keeper(kControlFd, static_cast<pid_t>(std::atol(app)));
  keeper.run();
}

// ---- the application's side ----

struct KeeperLink {
  std::mutex mutex;
  std::atomic<pid_t> pid{0};
  UniqueFd control;
};

KeeperLink& keeper_link() {
  // Never destroyed: a run may still be stopped while the program's statics are torn down.
  static KeeperLink* link = new KeeperLink;
  return *link;
}

// "NAME=value", built by appending: GCC 12 at -O2 warns falsely (array-bounds) on a chain of
// std::string operator+ here.
std::string environment_entry(const char* name, const char* value) {
  std::string entry(name);
  entry.append("=").append(value);
  return entry;
}

int start_keeper(KeeperLink& link) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  UniqueFd ours(pair[0]);
  // Kept above the descriptor it is moved onto, so the move always clears close-on-exec.
  UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, kControlFd + 1));
  ::close(pair[1]);
  if (!theirs) return errno;

  const std::string app_pid = std::to_string(::getpid());
  std::vector<std::string> environment{environment_entry(kKeeperVariable, app_pid.c_str())};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) environment.push_back(environment_entry(name, value));
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char name[] = "kovra-run-keeper";
  char* argv[] = {name, nullptr};

  // A group of its own: a terminal's Ctrl-C reaches the application, whose end the keeper notices.
  SpawnSetup setup;
  posix_spawn_file_actions_t& actions = setup.actions;
  int rc = setup.rc;
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, theirs.get(), kControlFd);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kControlFd + 1);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &setup.attr, argv, envp.data());
  if (rc != 0) return rc;
  link.control = std::move(ours);
  link.pid.store(pid);
  return 0;
}

// The keeper failed to answer: it ended or broke the protocol. It ends once its control socket is
// closed (after ending what it started); the application reaps it, as its parent.
void drop_keeper(KeeperLink& link) {
  link.control.reset();
  if (pid_t pid = link.pid.exchange(0); pid > 0) ::waitpid(pid, nullptr, 0);
}

}  // namespace

pid_t keeper_pid() { return keeper_link().pid.load(); }

std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request) {
  if (request.stdin_fd < 0 || request.stdout_fd < 0 || request.stderr_fd < 0) return std::unexpected(EBADF);
  const std::string message = encode(request);
  if (message.size() - 4 > kMaxRequest) return std::unexpected(E2BIG);
  const int fds[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};

  KeeperLink& link = keeper_link();
  std::lock_guard lock(link.mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link.control) {
      if (int rc = start_keeper(link); rc != 0) return std::unexpected(rc);
    }
    const int control = link.control.get();
    if (!send_with_fds(control, message.data(), message.size(), fds, 3)) {
      // Nothing was started by a request that did not arrive whole: a new keeper may take it.
      drop_keeper(link);
      continue;
    }
    Reply reply;
    UniqueFd status[1];
    int got = 0;
    if (!recv_with_fds(control, &reply, sizeof reply, status, 1, got)) {
      // The request may have started the program; starting it again could run it twice.
      drop_keeper(link);
      return std::unexpected(ECHILD);
    }
    if (reply.error != 0) return std::unexpected(reply.error);
    if (got != 1 || reply.pid <= 0) return std::unexpected(EPROTO);
    return KeptChild{static_cast<pid_t>(reply.pid), std::move(status[0])};
  }
  return std::unexpected(ECHILD);
}

}  // namespace kovra::platform::process
