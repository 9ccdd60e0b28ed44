#include "platform/process/keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/keeper_image.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace kovra::platform::process {
namespace {

// Where the keeper's image sits while the keeper is started: the keeper closes it first thing.
constexpr int kImageFd = kKeeperControlFd + 1;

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

// The keeper's program in a memory file that nothing can change any more, or the errno.
std::expected<UniqueFd, int> keeper_image_file() {
  // MFD_EXEC says outright that the file is to be run; kernels before 6.3 do not know the flag, and
  // their memory files may always be run.
  UniqueFd file(::memfd_create("kovra-run-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (!file && errno == EINVAL) file.reset(::memfd_create("kovra-run-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(errno);
  const std::span<const char> image = run_keeper_image();
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(file.get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return std::unexpected(errno);
  return file;
}

// How many released holders the application keeps for its next starts; more are let go.
constexpr std::size_t kMaxKeptHolders = 4;

struct KeeperLink {
  std::mutex mutex;
  std::atomic<pid_t> pid{0};
  UniqueFd control;
  // The status sockets of released runs whose holders serve the next starts, the last released at
  // the back.
  std::vector<UniqueFd> released;
};

KeeperLink& keeper_link() {
  // Never destroyed: a run may still be stopped while the program's statics are torn down.
  static KeeperLink* link = new KeeperLink;
  return *link;
}

int start_keeper(KeeperLink& link) {
  auto image = keeper_image_file();
  if (!image) return image.error();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  UniqueFd ours(pair[0]);
  // Both kept above the descriptors they are moved onto, so each move clears close-on-exec.
  UniqueFd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, kImageFd + 1));
  ::close(pair[1]);
  if (!theirs) return errno;
  UniqueFd program(::fcntl(image->get(), F_DUPFD_CLOEXEC, kImageFd + 1));
  if (!program) return errno;
  image->reset();

  const std::string app_pid = std::to_string(::getpid());
  char name[] = "kovra-run-keeper";
  char* argv[] = {name, const_cast<char*>(app_pid.c_str()), nullptr};
  char* envp[] = {nullptr};

  // A group of its own: a terminal's Ctrl-C reaches the application, whose end the keeper notices.
  // The program is run through its descriptor, which the child has in place before the exec.
  SpawnSetup setup;
  posix_spawn_file_actions_t& actions = setup.actions;
  int rc = setup.rc;
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, theirs.get(), kKeeperControlFd);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, program.get(), kImageFd);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, kImageFd + 1);
  const std::string path = "/proc/self/fd/" + std::to_string(kImageFd);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &setup.attr, argv, envp);
  if (rc != 0) return rc;
  link.control = std::move(ours);
  link.pid.store(pid);
  return 0;
}

// The keeper failed to answer: it ended or broke the protocol. It ends once its control socket is
// closed (after ending what it started); the application reaps it, as its parent.
void drop_keeper(KeeperLink& link) {
  link.released.clear();  // the keeper ends its holders as it goes
  link.control.reset();
  if (pid_t pid = link.pid.exchange(0); pid > 0) ::waitpid(pid, nullptr, 0);
}

// The status socket of the holder released last, or an invalid descriptor when none is kept.
UniqueFd take_kept_holder(KeeperLink& link) {
  std::lock_guard lock(link.mutex);
  if (link.released.empty()) return UniqueFd();
  UniqueFd status = std::move(link.released.back());
  link.released.pop_back();
  return status;
}

// Sends the request to the holder released last, on its status socket, which becomes the new run's;
// falls back to the one released before it, and so on. The start goes out at once, even while the
// holder still ends its last run: it reads the start only after it has answered kHolderFree, so the
// start waits on the socket and the holder takes it the moment it is clean. Runs one after another
// thus keep to one holder, still awake from its release, instead of waking another from a longer
// sleep. An invalid descriptor when no kept holder took it: then the keeper is asked.
UniqueFd send_to_kept_holder(KeeperLink& link, const std::string& message, const int (&fds)[3]) {
  while (UniqueFd status = take_kept_holder(link)) {
    // A failed send is a holder that ended; anything but the free byte is one that ended (or broke
    // the protocol) before it read the start. Either way nothing was started by it.
    if (!send_with_fds(status.get(), message.data(), message.size(), fds, 3)) continue;
    char byte = 0;
    if (read_all(status.get(), &byte, 1) && byte == kHolderFree) return status;
  }
  return UniqueFd();
}

// Keeps a released run's status socket for a later start, or lets its holder go.
void keep_holder(KeeperLink& link, UniqueFd status) {
  std::lock_guard lock(link.mutex);
  link.released.push_back(std::move(status));
  if (link.released.size() > kMaxKeptHolders) link.released.erase(link.released.begin());
}

}  // namespace

pid_t keeper_pid() { return keeper_link().pid.load(); }

std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request) {
  if (request.stdin_fd < 0 || request.stdout_fd < 0 || request.stderr_fd < 0) return std::unexpected(EBADF);
  const std::string message = encode_start_request(request);
  if (message.size() - 4 > kMaxKeeperRequest) return std::unexpected(E2BIG);
  const int standard[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  KeeperLink& link = keeper_link();
  KeptChild child;
  child.status = send_to_kept_holder(link, message, standard);
  if (!child.status) {
    std::lock_guard lock(link.mutex);
    // The run's status socket: the holder's end travels with the request, and from then on the
    // holder holds the only copy of it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
    child.status.reset(pair[0]);
    UniqueFd holder_end(pair[1]);
    const int fds[4] = {standard[0], standard[1], standard[2], holder_end.get()};
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
      if (!link.control) {
        if (int rc = start_keeper(link); rc != 0) return std::unexpected(rc);
      }
      sent = send_with_fds(link.control.get(), message.data(), message.size(), fds, 4);
      // Nothing was started by a request that did not arrive whole: a new keeper may take it.
      if (!sent) drop_keeper(link);
    }
    if (!sent) return std::unexpected(ECHILD);
  }
  // The holder (or, when none could be made, the keeper) answers on the run's own socket; other
  // starts need not wait for it. An end without an answer: the keeper or the holder ended first.
  StartReport report;
  if (!read_all(child.status.get(), &report, sizeof report)) return std::unexpected(ECHILD);
  if (report.error != 0) {
    // A holder that could not start the program has nothing to end: it may take another start.
    if (report.holder > 0) keep_holder(link, std::move(child.status));
    return std::unexpected(report.error);
  }
  if (report.pid <= 0 || report.holder <= 0) return std::unexpected(EPROTO);
  child.pid = static_cast<pid_t>(report.pid);
  child.holder = static_cast<pid_t>(report.holder);
  return child;
}

void keeper_release(UniqueFd status, bool reusable) {
  if (!status) return;
  if (reusable && ::send(status.get(), &kReleaseRun, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
    keep_holder(keeper_link(), std::move(status));
  }
  // Otherwise the socket closes here, which releases the run as well, and its holder ends.
}

int keeper_end_leftovers() {
  const std::string message = encode_plain_request(KeeperCommand::EndLeftovers);
  KeeperLink& link = keeper_link();
  std::lock_guard lock(link.mutex);
  // No keeper: none was started, or it ended after killing everything below it.
  if (!link.control) return 0;
  KeeperReply reply;
  if (!send_all(link.control.get(), message.data(), message.size()) ||
      !read_all(link.control.get(), &reply, sizeof reply)) {
    drop_keeper(link);
    return 0;
  }
  return reply.error;
}

}  // namespace kovra::platform::process
