#include "platform/process/tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace kovra::platform::process {

int make_pipe(Pipe& out) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  out.read.reset(fds[0]);
  out.write.reset(fds[1]);
  return 0;
}

namespace {

// Every live tree, so that the application's exit can stop every run without touching the tree
// objects themselves (their runners own them).
struct RegistryEntry {
  const ProcessTree* tree;
  pid_t holder;
};

struct Registry {
  std::mutex mutex;
  std::vector<RegistryEntry> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

ProcessTree::ProcessTree(pid_t pid, pid_t holder, UniqueFd status)
    : pid_(pid), holder_(holder), status_(std::move(status)) {
  if (!status_) {
    // A run whose holder was lost at its start: nothing tells how its program ended, and what the
    // holder left was ended already.
    ended_ = ChildState{ChildState::Unreadable, 1};
    nothing_left_ = true;
    emptied_ = true;
  }
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.entries.push_back(RegistryEntry{this, holder});
}

ProcessTree::~ProcessTree() {
  std::lock_guard lock(mutex_);
  terminate_locked();
  {
    auto& reg = registry();
    std::lock_guard reg_lock(reg.mutex);
    std::erase_if(reg.entries, [this](const RegistryEntry& e) { return e.tree == this; });
  }
  // Released only now, with the members gone: only then may the holder reap the direct child. A run
  // whose end was read and that was found empty leaves nothing pending on the socket and nothing for
  // its holder to wait for: the holder may serve another run at once.
  keeper_release(std::move(status_), holder_, emptied_ && ended_ && ended_->kind == ChildState::Exited);
}

void ProcessTree::read_exit_locked() {
  if (ended_) return;
  ExitReport report;
  ssize_t n;
  do {
    n = ::recv(status_.get(), &report, sizeof report, MSG_DONTWAIT | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // still running
  if (n != static_cast<ssize_t>(sizeof report)) {
    // The holder ended without reporting the child: its status cannot be read.
    ended_ = ChildState{ChildState::Unreadable, 1};
    return;
  }
  ended_ = ChildState{ChildState::Exited, report.code};
  nothing_left_ = report.nothing_left != 0;
}

ChildState ProcessTree::poll_child() { return wait_child(std::chrono::milliseconds(0)); }

ChildState ProcessTree::wait_child(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return *ended_;
  }
  // The wait itself happens outside the lock, so that a stop from another thread is not held up.
  pollfd pfd{status_.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  if (ended_) return *ended_;
  if (rc < 0 || (pfd.revents & POLLNVAL) != 0) return ChildState{ChildState::WaitFailed, 0};
  if (rc == 0) return ChildState{};
  read_exit_locked();
  return ended_ ? *ended_ : ChildState{};
}

bool ProcessTree::holder_gone_locked() const { return peer_closed(status_.get()); }

bool ProcessTree::refresh_locked() {
  members_.clear();
  live_.clear();
  const auto table = read_process_table();
  // A holder still there after the table was read was there all the while it was read: the entry
  // under its pid is the holder itself, and what descends from it is this run and nothing else.
  if (!status_ || holder_gone_locked()) return false;
  for (const ProcInfo& p : descendants_of(holder_, table)) {
    if (!is_live(p)) continue;
    members_.emplace(p.pid, p.start_time);
    live_.push_back(p.pid);
  }
  std::sort(live_.begin(), live_.end());
  return true;
}

std::vector<pid_t> ProcessTree::members() {
  std::lock_guard lock(mutex_);
  refresh_locked();
  return live_;
}

void ProcessTree::terminate_locked() {
  if (emptied_) return;
  read_exit_locked();
  // When the child ended nothing else of the run was alive, and nothing can have started since.
  if (ended_ && nothing_left_) {
    emptied_ = true;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    if (!refresh_locked()) {
      // The holder was killed from outside: its run's processes are the keeper's now, among no live
      // holder's. Only the keeper knows every live holder, so it is the one to end them.
      read_exit_locked();
      emptied_ = keeper_end_leftovers() == 0;
      return;
    }
    bool pending = false;
    for (const auto& [pid, start] : members_) {
      signal_if_same(pid, start, SIGKILL);
      pending = true;
    }
    read_exit_locked();
    if (!ended_) pending = true;
    if (!pending) {
      emptied_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
  }
}

void ProcessTree::terminate() {
  std::lock_guard lock(mutex_);
  terminate_locked();
}

std::expected<std::unique_ptr<ProcessTree>, int> spawn_tree(const SpawnRequest& request) {
  auto child = keeper_spawn(request);
  if (!child) return std::unexpected(child.error());
  return std::unique_ptr<ProcessTree>(new ProcessTree(child->pid, child->holder, std::move(child->status)));
}

void stop_all_trees() {
  const std::vector<pid_t> keepers = keeper_pids();
  if (keepers.empty()) return;  // nothing was ever started
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    bool pending = false;
    const auto table = read_process_table();
    std::vector<ProcInfo> below;
    for (const pid_t keeper : keepers)
      std::ranges::copy(descendants_of(keeper, table), std::back_inserter(below));
    for (const auto& p : below) {
      // The holders of live trees stay: they report their programs' ends and go with their trees.
      const bool holder = std::any_of(reg.entries.begin(), reg.entries.end(),
                                      [&p](const RegistryEntry& e) { return e.holder == p.pid; });
      if (holder || !is_live(p)) continue;
      signal_if_same(p.pid, p.start_time, SIGKILL);
      pending = true;
    }
    if (!pending || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
  }
}

}  // namespace kovra::platform::process
