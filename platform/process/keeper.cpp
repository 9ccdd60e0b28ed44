#include "platform/process/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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
  if (!file && errno == EINVAL)
    file.reset(::memfd_create("kovra-run-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING));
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
// How long a kept holder has to answer a start, its free byte and then its StartReport. A healthy
// holder answers in milliseconds, also on a loaded machine; one that has not answered by then
// (stopped, say) loses the start to another holder. Also the bound of each send to a kept holder.
constexpr auto kKeptHolderAnswer = std::chrono::seconds(2);
// How much longer a holder that has taken the start's claim gets for its report: it is starting the
// program, which may take a while when the program's file is slow to read.
constexpr auto kClaimedStartAnswer = std::chrono::seconds(5);
// How long a holder killed with a start's claim in hand gets to end, so that what it started is left
// to the keeper before the keeper is asked to end it.
constexpr auto kKilledHolderEnd = std::chrono::seconds(5);
// How often a start goes to a new holder from the keeper when the one it got declined.
constexpr int kKeeperStartTries = 3;

using Clock = std::chrono::steady_clock;
// The outcome of a start: the child, or the errno of a failure that no other holder would mend. No
// outcome: nothing was started and nothing will be, so the start may go to another holder.
using StartOutcome = std::optional<std::expected<KeptChild, int>>;

// A released run's holder, kept for a later start: the run's status socket, and a pidfd of the holder
// (opened while the socket showed it alive, so it names the holder and no process that took its pid
// later).
struct KeptHolder {
  UniqueFd status;
  UniqueFd pidfd;
  explicit operator bool() const { return status.valid(); }
};

struct KeeperLink {
  std::mutex mutex;
  std::atomic<pid_t> pid{0};
  UniqueFd control;
  // The holders that serve the next starts, the last released at the back.
  std::vector<KeptHolder> released;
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

// The holder released last, or one without a status socket when none is kept.
KeptHolder take_kept_holder(KeeperLink& link) {
  std::lock_guard lock(link.mutex);
  if (link.released.empty()) return KeptHolder{};
  KeptHolder holder = std::move(link.released.back());
  link.released.pop_back();
  return holder;
}

void keep(KeeperLink& link, KeptHolder holder) {
  std::lock_guard lock(link.mutex);
  link.released.push_back(std::move(holder));
  if (link.released.size() > kMaxKeptHolders) link.released.erase(link.released.begin());
}

// Keeps a released run's holder for a later start, or lets it go when it is no longer there.
void keep_holder(KeeperLink& link, UniqueFd status, pid_t holder) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, holder, 0)));
  // The holder holds the only other end of the socket: open after the pidfd was made, it shows that
  // the pid still named the holder when the pidfd was made.
  if (!pidfd || peer_closed(status.get())) return;
  // A send to a holder that does not read (stopped, say) must not wait for room without end.
  const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kKeptHolderAnswer).count(), 0};
  if (::setsockopt(status.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return;
  keep(link, KeptHolder{std::move(status), std::move(pidfd)});
}

enum class Answer { Read, Ended, TimedOut };

// Reads exactly `size` bytes unless the socket ends first or the deadline passes; `have` counts what
// has arrived, so that a read that timed out can go on later.
Answer read_until(int socket, void* data, std::size_t size, std::size_t& have, Clock::time_point deadline) {
  while (have < size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{socket, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready == 0) return Answer::TimedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Answer::Ended;
    }
    const ssize_t n = ::recv(socket, static_cast<char*>(data) + have, size - have, MSG_DONTWAIT);
    if (n == 0) return Answer::Ended;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Answer::Ended;
    }
    have += static_cast<std::size_t>(n);
  }
  return Answer::Read;
}

// What a kept holder answers a start: the free byte, once its last run has left nothing behind, then
// the StartReport.
struct HolderAnswer {
  char free = 0;
  std::size_t free_have = 0;
  StartReport report;
  std::size_t report_have = 0;

  Answer read(int socket, Clock::time_point deadline) {
    const Answer answer = read_until(socket, &free, 1, free_have, deadline);
    if (answer != Answer::Read) return answer;
    // Anything but the free byte is a holder that broke the protocol: as one that ended.
    if (free != kHolderFree) return Answer::Ended;
    return read_until(socket, &report, sizeof report, report_have, deadline);
  }
};

void kill_holder(const KeptHolder& holder) {
  // Through the pidfd: it names the holder even once the holder is gone and its pid is someone else's.
  ::syscall(SYS_pidfd_send_signal, holder.pidfd.get(), SIGKILL, nullptr, 0);
}

// What the report of a holder that received the start means for the start. `status` is the holder's
// socket: the new run's, or kept for another start when the holder failed to start the program and
// may serve again.
StartOutcome settle(KeeperLink& link, const StartReport& report, UniqueFd status) {
  if (report.error == kStartDeclined) return std::nullopt;  // it ends: started nothing
  if (report.error != 0) {
    // A holder that could not start the program has nothing to end: it may take another start.
    if (report.holder > 0) keep_holder(link, std::move(status), static_cast<pid_t>(report.holder));
    return std::unexpected(report.error);
  }
  if (report.pid <= 0 || report.holder <= 0) return std::unexpected(EPROTO);
  KeptChild child;
  child.pid = static_cast<pid_t>(report.pid);
  child.holder = static_cast<pid_t>(report.holder);
  child.status = std::move(status);
  return child;
}

// Sends the request to a kept holder, on its status socket, which becomes the new run's. The start
// goes out at once, even while the holder still ends its last run: it reads the start only after it
// has answered kHolderFree, so the start waits on the socket and the holder takes it the moment it
// is clean. Runs one after another thus keep to one holder, still awake from its release, instead of
// waking another from a longer sleep.
//
// The start carries a claim that the holder takes right before it starts the program. A holder that
// ends or does not answer in time loses the start when the claim can still be taken back: it can then
// never start the request, and the start may go elsewhere. One that took the claim is starting the
// program, or has: it gets a little longer to report, since a start elsewhere could run the request
// twice. Should it still not report, it is killed, what it may have started is ended through the
// keeper, and the start fails.
StartOutcome start_on_kept_holder(KeeperLink& link, KeptHolder holder, const std::string& message,
                                  const int (&standard)[3]) {
  UniqueFd claim(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!claim) {
    const int error = errno;
    keep(link, std::move(holder));  // it was sent nothing
    return std::unexpected(error);
  }
  const int fds[4] = {standard[0], standard[1], standard[2], claim.get()};
  HolderAnswer answer;
  Answer got = send_with_fds(holder.status.get(), message.data(), message.size(), fds, 4)
                   ? answer.read(holder.status.get(), Clock::now() + kKeptHolderAnswer)
                   : Answer::Ended;
  if (got == Answer::Read) return settle(link, answer.report, std::move(holder.status));
  if (take_claim(claim.get())) {
    kill_holder(holder);  // ended already, or stopped or too slow: of no use for a later start either
    return std::nullopt;
  }
  if (got == Answer::TimedOut) got = answer.read(holder.status.get(), Clock::now() + kClaimedStartAnswer);
  if (got == Answer::Read) return settle(link, answer.report, std::move(holder.status));
  // It took the claim and neither reported nor can: whatever it started is the keeper's once it has
  // ended, and the keeper ends it.
  kill_holder(holder);
  pollfd ended{holder.pidfd.get(), POLLIN, 0};
  while (::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kKilledHolderEnd).count())) < 0 &&
         errno == EINTR) {
  }
  (void)keeper_end_leftovers();
  return std::unexpected(ECHILD);
}

// Sends the request to the keeper, which hands it to a new holder with the holder's end of a new
// status socket.
StartOutcome start_through_keeper(KeeperLink& link, const std::string& message, const int (&standard)[3]) {
  UniqueFd status;
  {
    std::lock_guard lock(link.mutex);
    // The run's status socket: the holder's end travels with the request, and from then on the
    // holder holds the only copy of it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
    status.reset(pair[0]);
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
  if (!read_all(status.get(), &report, sizeof report)) return std::unexpected(ECHILD);
  return settle(link, report, std::move(status));
}

}  // namespace

pid_t keeper_pid() { return keeper_link().pid.load(); }

std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request) {
  if (request.stdin_fd < 0 || request.stdout_fd < 0 || request.stderr_fd < 0) return std::unexpected(EBADF);
  const std::string message = encode_start_request(request);
  if (message.size() - 4 > kMaxKeeperRequest) return std::unexpected(E2BIG);
  const int standard[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  KeeperLink& link = keeper_link();
  // The holder released last first, then the one released before it, and so on.
  while (KeptHolder holder = take_kept_holder(link)) {
    if (StartOutcome outcome = start_on_kept_holder(link, std::move(holder), message, standard))
      return std::move(*outcome);
  }
  // A holder new from the keeper declines only when something changed it while it waited there; the
  // next one the keeper forks is new again.
  for (int attempt = 0; attempt < kKeeperStartTries; ++attempt) {
    if (StartOutcome outcome = start_through_keeper(link, message, standard)) return std::move(*outcome);
  }
  return std::unexpected(ECHILD);
}

void keeper_release(UniqueFd status, pid_t holder, bool reusable) {
  if (!status) return;
  if (reusable && holder > 0 && ::send(status.get(), &kReleaseRun, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
    keep_holder(keeper_link(), std::move(status), holder);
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
