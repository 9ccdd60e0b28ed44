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
// How long a holder has to answer a start: with the keeper's note first when the holder is new, then
// its free byte and its StartReport. A healthy keeper and holder answer in milliseconds, also on a
// loaded machine; one that has not answered by then (stopped, say) loses the start to another. Also
// the bound of each send to a holder or the keeper.
constexpr auto kHolderAnswer = std::chrono::seconds(2);
// How much longer a holder that has taken the start's claim gets for its report: it is starting the
// program, which may take a while when the program's file is slow to read.
constexpr auto kClaimedStartAnswer = std::chrono::seconds(5);
// How long a holder killed with a start's claim in hand gets to end, so that what it started is left
// to the keeper before the keeper is asked to end it.
constexpr auto kKilledHolderEnd = std::chrono::seconds(5);
// How long the keeper has to say that the leftovers have ended: its own deadline for them, and the
// usual time to answer.
constexpr auto kLeftoversAnswer = kLeftoverDeadline + kHolderAnswer;
// How often a start goes to a new holder from the keeper when the one it got declined, or the keeper
// had to be replaced.
constexpr int kKeeperStartTries = 3;

using Clock = std::chrono::steady_clock;
// The outcome of a start: the child, or the errno of a failure that no other holder would mend. No
// outcome: nothing was started and nothing will be, so the start may go to another holder.
using StartOutcome = std::optional<std::expected<KeptChild, int>>;

// A holder for a start: its status socket, and a pidfd of it (made while the holder was known to be
// alive, so it names the holder and no process that took its pid later).
struct KeptHolder {
  UniqueFd status;
  UniqueFd pidfd;
  explicit operator bool() const { return status.valid(); }
};

// A keeper the application started: its control socket, a pidfd (made while it was the application's
// unreaped child, so it names the keeper) and its pid, which the application reaps.
struct KeeperProcess {
  UniqueFd control;
  UniqueFd pidfd;
  pid_t pid = 0;
};

struct KeeperLink {
  std::mutex mutex;
  std::atomic<pid_t> pid{0};  // the current keeper's
  KeeperProcess current;
  // Counts the keepers started, so that a start that found its keeper failing replaces that one and
  // never a newer one another start has meanwhile put in its place.
  std::uint64_t generation = 0;
  // Keepers whose values changed: they fork nothing more and stay only for their holders' runs.
  std::vector<KeeperProcess> retired;
  // The holders that serve the next starts, the last released at the back.
  std::vector<KeptHolder> released;
  // The values every run starts with: the application's, noted once, before its first keeper.
  std::optional<RunAttributes> baseline;
};

KeeperLink& keeper_link() {
  // Never destroyed: a run may still be stopped while the program's statics are torn down.
  static KeeperLink* link = new KeeperLink;
  return *link;
}

// Bounds each send on the socket, so that a peer that does not read (stopped, say) cannot hold a
// sender for long.
bool bound_sends(int socket) {
  const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kHolderAnswer).count(), 0};
  return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
}

void kill_process(const UniqueFd& pidfd) {
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

// Ends a keeper the application gives up on: it did not answer in time (stopped, say), broke the
// protocol or ended. Killed rather than let go, since a keeper let go kills every run it started,
// while the runs of its holders can go on without it. Its waiting holders go with it; the holders of
// runs report to the application as before.
void kill_keeper(KeeperProcess& keeper) {
  if (keeper.pidfd) kill_process(keeper.pidfd);
  keeper.control.reset();
  if (keeper.pid > 0) ::waitpid(keeper.pid, nullptr, 0);
  keeper = KeeperProcess{};
}

void drop_keeper(KeeperLink& link) {
  link.released.clear();  // they end with it, or at their release
  kill_keeper(link.current);
  link.pid.store(0);
}

int start_keeper(KeeperLink& link) {
  if (!link.baseline) link.baseline = read_run_attributes(-1);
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
  if (!bound_sends(ours.get())) return errno;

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
  KeeperProcess keeper{std::move(ours), UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), pid};
  const std::string baseline = encode_baseline_request(*link.baseline);
  if (!keeper.pidfd || !send_all(keeper.control.get(), baseline.data(), baseline.size())) {
    rc = errno != 0 ? errno : ECHILD;
    kill_keeper(keeper);
    return rc;
  }
  link.current = std::move(keeper);
  link.pid.store(pid);
  ++link.generation;
  return 0;
}

// The current keeper's own values are no longer the baseline: it forks no holder any more and ends
// once the runs of its holders have ended (it stays their subreaper till then), and the next start
// that needs a new holder starts another keeper. Holders it forked before the change serve on.
void retire_keeper(KeeperLink& link) {
  const std::string message = encode_plain_request(KeeperCommand::Retire);
  if (!send_all(link.current.control.get(), message.data(), message.size())) {
    drop_keeper(link);
    return;
  }
  link.retired.push_back(std::move(link.current));
  link.current = KeeperProcess{};
  link.pid.store(0);
}

// Reaps the retired keepers that have ended.
void reap_retired(KeeperLink& link) {
  std::erase_if(link.retired, [](KeeperProcess& keeper) {
    if (!peer_closed(keeper.control.get())) return false;
    kill_keeper(keeper);  // ended already: only reaped
    return true;
  });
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
  if (!bound_sends(status.get())) return;
  keep(link, KeptHolder{std::move(status), std::move(pidfd)});
}

enum class Answer { Read, Ended, TimedOut };

// Reads exactly `size` bytes unless the socket ends first or the deadline passes; `have` counts what
// has arrived, so that a read that timed out can go on later. A descriptor that comes with the bytes
// goes to `fd`, when given.
Answer read_until(int socket, void* data, std::size_t size, std::size_t& have, Clock::time_point deadline,
                  UniqueFd* fd = nullptr) {
  while (have < size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{socket, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready == 0) return Answer::TimedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Answer::Ended;
    }
    std::size_t n = 0;
    int got = fd != nullptr && fd->valid() ? 1 : 0;
    if (!recv_some_with_fds(socket, static_cast<char*>(data) + have, size - have, fd, fd != nullptr ? 1 : 0,
                            got, n))
      return Answer::Ended;
    have += n;
  }
  return Answer::Read;
}

// What a holder answers a start: for a new holder the keeper's note first (with the holder's pidfd),
// then the free byte, once the holder is free, then the StartReport.
struct HolderAnswer {
  bool note_due = false;
  HolderNote note;
  std::size_t note_have = 0;
  UniqueFd pidfd;
  char free = 0;
  std::size_t free_have = 0;
  StartReport report;
  std::size_t report_have = 0;

  bool has_note() const { return note_have == sizeof note; }

  // Read: the StartReport is in. Ended also for a note that gives no holder and for anything but the
  // free byte: a holder that broke the protocol counts as one that ended.
  Answer read(int socket, Clock::time_point deadline) {
    if (note_due) {
      const Answer answer = read_until(socket, &note, sizeof note, note_have, deadline, &pidfd);
      if (answer != Answer::Read) return answer;
      if (note.error != 0 || !pidfd) return Answer::Ended;
    }
    const Answer answer = read_until(socket, &free, 1, free_have, deadline);
    if (answer != Answer::Read) return answer;
    if (free != kHolderFree) return Answer::Ended;
    return read_until(socket, &report, sizeof report, report_have, deadline);
  }
};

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

// Why the last try of a start gave it up without an outcome: what keeper_spawn reports when no try
// had one.
struct StartTries {
  int failure = ECHILD;
};

// Sends the start, with a new claim, on a holder's status socket, and waits for the holder's answer.
// `holder.pidfd` is empty for a new holder, whose pidfd comes with the keeper's note; `generation` is
// then that keeper's. The start goes out at once, even while a kept holder still ends its last run
// or a new one is still on its way from the keeper: a holder reads the start only after it has
// answered kHolderFree, so the start waits on the socket and the holder takes it the moment it is
// free. Runs one after another thus keep to one holder, still awake from its release, instead of
// waking another from a longer sleep.
//
// A holder (or keeper) that ends or does not answer in time loses the start when the claim can still
// be taken back: nothing can start the request then, and the start may go elsewhere. The one that
// took the claim is starting the program, or has: it gets a little longer to report, since a start
// elsewhere could run the request twice. Should it still not report, it is killed, what it may have
// started is ended through the keeper, and the start comes back as a child whose state is unknown.
StartOutcome start_on_holder(KeeperLink& link, KeptHolder holder, std::optional<std::uint64_t> generation,
                             const std::string& message, const int (&standard)[3], StartTries& tries) {
  const auto deadline = Clock::now() + kHolderAnswer;
  tries.failure = ECHILD;
  UniqueFd claim(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!claim) {
    const int error = errno;
    if (!generation) keep(link, std::move(holder));  // it was sent nothing
    return std::unexpected(error);
  }
  const int fds[4] = {standard[0], standard[1], standard[2], claim.get()};
  HolderAnswer answer;
  answer.note_due = generation.has_value();
  Answer got = send_with_fds(holder.status.get(), message.data(), message.size(), fds, 4)
                   ? answer.read(holder.status.get(), deadline)
                   : Answer::Ended;
  if (got == Answer::Read) return settle(link, answer.report, std::move(holder.status));
  if (!holder.pidfd && answer.pidfd) holder.pidfd = std::move(answer.pidfd);
  if (take_claim(claim.get())) {
    // Nothing started it, and nothing will. What did not answer is of no use for a later start either.
    if (got == Answer::TimedOut) tries.failure = kStartNotAnswered;
    if (answer.note_due && answer.has_note() && answer.note.error != 0) {
      std::lock_guard lock(link.mutex);
      if (answer.note.error != kKeeperChanged) return std::unexpected(answer.note.error);
      tries.failure = kStartAttributesChanged;
      if (link.generation == *generation && link.current.control) retire_keeper(link);
    } else if (holder.pidfd) {
      kill_process(holder.pidfd);
    } else if (answer.note_due) {
      // The keeper handed out no holder: it is stopped, ended or broke the protocol.
      std::lock_guard lock(link.mutex);
      if (link.generation == *generation && link.current.control) drop_keeper(link);
    }
    return std::nullopt;
  }
  // The holder took the claim: its note came before it had the socket, so its pidfd is here.
  if (got == Answer::TimedOut) got = answer.read(holder.status.get(), Clock::now() + kClaimedStartAnswer);
  if (got == Answer::Read) return settle(link, answer.report, std::move(holder.status));
  if (!holder.pidfd && answer.pidfd) holder.pidfd = std::move(answer.pidfd);
  // It neither reported nor can: whatever it started is the keeper's once it has ended, and the keeper
  // ends it. The program may have run, perhaps to its end: the start is not reported as failed.
  if (holder.pidfd) {
    kill_process(holder.pidfd);
    pollfd ended{holder.pidfd.get(), POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kKilledHolderEnd).count())) < 0 &&
           errno == EINTR) {
    }
  }
  (void)keeper_end_leftovers();
  return KeptChild{};
}

// Asks the keeper for a new holder and starts the request on it. Another try may follow when the
// keeper handed out none: a keeper that did not answer is replaced, one whose values changed retired.
StartOutcome start_on_new_holder(KeeperLink& link, const std::string& message, const int (&standard)[3],
                                 StartTries& tries) {
  KeptHolder holder;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(link.mutex);
    reap_retired(link);
    // The new holder's status socket: its end goes to the keeper, which hands it to the holder, and
    // from then on the holder holds the only copy of it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
    holder.status.reset(pair[0]);
    UniqueFd holder_end(pair[1]);
    if (!bound_sends(holder.status.get())) return std::unexpected(errno);
    if (!link.current.control) {
      if (int rc = start_keeper(link); rc != 0) return std::unexpected(rc);
    }
    generation = link.generation;
    const std::string request = encode_plain_request(KeeperCommand::NewHolder);
    const int passed = holder_end.get();
    if (!send_with_fds(link.current.control.get(), request.data(), request.size(), &passed, 1)) {
      // Nothing reached a holder: a new keeper may take the start.
      drop_keeper(link);
      return std::nullopt;
    }
  }
  return start_on_holder(link, std::move(holder), generation, message, standard, tries);
}

}  // namespace

pid_t keeper_pid() { return keeper_link().pid.load(); }

std::vector<pid_t> keeper_pids() {
  KeeperLink& link = keeper_link();
  std::lock_guard lock(link.mutex);
  std::vector<pid_t> pids;
  if (link.current.pid > 0) pids.push_back(link.current.pid);
  for (const KeeperProcess& keeper : link.retired) pids.push_back(keeper.pid);
  return pids;
}

std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request) {
  if (request.stdin_fd < 0 || request.stdout_fd < 0 || request.stderr_fd < 0) return std::unexpected(EBADF);
  const std::string message = encode_start_request(request);
  if (message.size() - 4 > kMaxKeeperRequest) return std::unexpected(E2BIG);
  const int standard[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  KeeperLink& link = keeper_link();
  StartTries tries;
  // The holder released last first, then the one released before it, and so on.
  while (KeptHolder holder = take_kept_holder(link)) {
    if (StartOutcome outcome =
            start_on_holder(link, std::move(holder), std::nullopt, message, standard, tries))
      return std::move(*outcome);
  }
  // A holder new from the keeper declines only when something changed it while it waited there; the
  // next one the keeper forks is new again.
  for (int attempt = 0; attempt < kKeeperStartTries; ++attempt) {
    if (StartOutcome outcome = start_on_new_holder(link, message, standard, tries))
      return std::move(*outcome);
  }
  return std::unexpected(tries.failure);
}

void keeper_release(UniqueFd status, pid_t holder, bool reusable) {
  if (!status) return;
  if (reusable && holder > 0 && ::send(status.get(), &kReleaseRun, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
    keep_holder(keeper_link(), std::move(status), holder);
  }
  // Otherwise the socket closes here, which releases the run as well, and its holder ends.
}

namespace {

// Asks one keeper to end its leftovers. A keeper that does not answer in time is killed: what it held
// can then no longer be found, but nothing waits on it without end.
int end_leftovers_of(KeeperProcess& keeper) {
  const std::string message = encode_plain_request(KeeperCommand::EndLeftovers);
  KeeperReply reply;
  std::size_t have = 0;
  if (!send_all(keeper.control.get(), message.data(), message.size()) ||
      read_until(keeper.control.get(), &reply, sizeof reply, have, Clock::now() + kLeftoversAnswer) !=
          Answer::Read) {
    kill_keeper(keeper);
    return ETIMEDOUT;
  }
  return reply.error;
}

}  // namespace

int keeper_end_leftovers() {
  KeeperLink& link = keeper_link();
  std::lock_guard lock(link.mutex);
  reap_retired(link);
  int error = 0;
  // No keeper: none was started, or it ended after killing everything below it.
  if (link.current.control) {
    error = end_leftovers_of(link.current);
    if (!link.current.control) drop_keeper(link);
  }
  for (KeeperProcess& keeper : link.retired) {
    if (const int rc = end_leftovers_of(keeper); error == 0) error = rc;
  }
  std::erase_if(link.retired, [](const KeeperProcess& keeper) { return !keeper.control; });
  return error;
}

}  // namespace kovra::platform::process
