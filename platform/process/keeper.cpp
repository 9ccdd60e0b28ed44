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
#include "platform/process/run_holder.hpp"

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
    if (!recv_some_with_fds(socket, static_cast<char*>(data) + have, size - have, fds, max, got, n))
      return false;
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
  }

  // The keeper's children are the runs' holders; what a holder leaves when it ends (its ended
  // program, orphans of a holder that was killed) comes here too. Nothing here waits for a release.
  static void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) {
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
      reply.error = start_holder(request, fds, reply.pid, app_end);
    }
    const int passed = app_end.get();
    return send_with_fds(control_.get(), &reply, sizeof reply, &passed, app_end ? 1 : 0);
  }

  // Forks the run's holder (run_holder.hpp), which starts the program and from then on talks to the
  // application alone, over the status socket whose other end goes back in the reply.
  int start_holder(const SpawnRequest& request, UniqueFd (&fds)[3], std::int32_t& pid_out,
                   UniqueFd& app_end) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    UniqueFd holder_end(pair[0]);
    UniqueFd theirs(pair[1]);
    const pid_t holder = ::fork();
    if (holder < 0) return errno;
    if (holder == 0) {
      // The keeper's own descriptors and the application's end stay behind.
      int keep[] = {holder_end.get(), fds[0].get(), fds[1].get(), fds[2].get()};
      std::sort(std::begin(keep), std::end(keep));
      close_all_but({keep[0], keep[1], keep[2], keep[3]});
      (void)theirs.release();
      (void)control_.release();
      (void)signals_.release();
      hold_run(std::move(holder_end), request, fds, *starter_);
    }
    app_end = std::move(theirs);
    pid_out = holder;
    return 0;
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
  std::string request_bytes_;  // kept from one request to the next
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

// Reads the holder's start report from the run's status socket: the program's pid, or why it did not
// start.
std::expected<pid_t, int> read_start_report(int status) {
  StartReport report;
  if (!read_all(status, reinterpret_cast<char*>(&report), sizeof report)) return std::unexpected(ECHILD);
  if (report.error != 0) return std::unexpected(report.error);
  if (report.pid <= 0) return std::unexpected(EPROTO);
  return static_cast<pid_t>(report.pid);
}

}  // namespace

pid_t keeper_pid() { return keeper_link().pid.load(); }

std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request) {
  if (request.stdin_fd < 0 || request.stdout_fd < 0 || request.stderr_fd < 0) return std::unexpected(EBADF);
  const std::string message = encode(request);
  if (message.size() - 4 > kMaxRequest) return std::unexpected(E2BIG);
  const int fds[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};

  KeptChild child;
  {
    KeeperLink& link = keeper_link();
    std::lock_guard lock(link.mutex);
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
      if (!link.control) {
        if (int rc = start_keeper(link); rc != 0) return std::unexpected(rc);
      }
      sent = send_with_fds(link.control.get(), message.data(), message.size(), fds, 3);
      // Nothing was started by a request that did not arrive whole: a new keeper may take it.
      if (!sent) drop_keeper(link);
    }
    if (!sent) return std::unexpected(ECHILD);
    Reply reply;
    UniqueFd status[1];
    int got = 0;
    if (!recv_with_fds(link.control.get(), &reply, sizeof reply, status, 1, got)) {
      // The request may have started the program; starting it again could run it twice.
      drop_keeper(link);
      return std::unexpected(ECHILD);
    }
    if (reply.error != 0) return std::unexpected(reply.error);
    if (got != 1 || reply.pid <= 0) return std::unexpected(EPROTO);
    child.holder = static_cast<pid_t>(reply.pid);
    child.status = std::move(status[0]);
  }
  // The holder answers on the run's own socket; other starts need not wait for it.
  auto started = read_start_report(child.status.get());
  if (!started) return std::unexpected(started.error());
  child.pid = *started;
  return child;
}

}  // namespace kovra::platform::process
