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
#include <mutex>
#include <thread>
#include <unordered_set>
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

// What every live tree has told the registry: enough to attribute orphans and to stop everything
// at exit without touching the tree objects themselves (their runners own them).
struct RegistryEntry {
  const ProcessTree* tree;
  pid_t pid;
  std::optional<std::uint64_t> birth;  // unknown until a process table has been read
  std::vector<std::pair<pid_t, std::uint64_t>> live;  // current members
  std::unordered_set<pid_t> ever;                     // every pid ever seen as a member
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

ProcessTree::ProcessTree(pid_t pid, UniqueFd status) : pid_(pid), status_(std::move(status)) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.entries.push_back(RegistryEntry{this, pid, std::nullopt, {}, {pid}});
}

ProcessTree::~ProcessTree() {
  std::lock_guard lock(mutex_);
  terminate_locked();
  auto& reg = registry();
  std::lock_guard reg_lock(reg.mutex);
  std::erase_if(reg.entries, [this](const RegistryEntry& e) { return e.tree == this; });
  // status_ closes with the members: only then may the keeper reap the direct child.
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
    // The keeper ended without reporting the child: its status cannot be read.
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

void ProcessTree::refresh_locked(const std::vector<ProcInfo>& table) {
  // Orphans of runs come back to the keeper, and only run processes ever descend from it.
  const pid_t keeper = keeper_pid();
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, const ProcInfo*> by_pid;
  by_pid.reserve(table.size());
  for (const auto& p : table) by_pid[p.pid] = &p;
  // While a tree is registered the keeper holds its direct child unreaped, so the table's entry
  // under that pid is the child itself, and its start time the child's own.
  auto start_of = [&](pid_t pid) -> std::optional<std::uint64_t> {
    auto it = by_pid.find(pid);
    if (it == by_pid.end()) return std::nullopt;
    return it->second->start_time;
  };
  if (!birth_) birth_ = start_of(pid_);
  const std::uint64_t birth = birth_.value_or(0);

  // Which tree started an orphan? A daemon's session or group id often names a member that was seen
  // before it left; otherwise the most recently started tree that already existed when the orphan
  // was born takes it, so every orphan has exactly one owner.
  std::vector<RegistryEntry> others;
  std::unordered_set<pid_t> ever;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& e : reg.entries) {
      if (e.tree == this) {
        ever = e.ever;
      } else {
        others.push_back(e);
        if (!others.back().birth) others.back().birth = start_of(e.pid);
      }
    }
  }
  auto owned_elsewhere = [&](const ProcInfo& p) {
    for (const auto& e : others) {
      if (e.pid == p.pid) return true;
      for (const auto& [pid, start] : e.live)
        if (pid == p.pid && start == p.start_time) return true;
    }
    return false;
  };
  auto claim_orphan = [&](const ProcInfo& p) {
    if (p.start_time < birth || owned_elsewhere(p)) return false;
    if (ever.contains(p.sid) || ever.contains(p.pgid)) return true;
    for (const auto& e : others) {
      if (e.ever.contains(p.sid) || e.ever.contains(p.pgid)) return false;
    }
    for (const auto& e : others) {
      const std::uint64_t other = e.birth.value_or(0);
      if (other > birth && other <= p.start_time) return false;
    }
    return true;
  };

  std::unordered_map<pid_t, std::uint64_t> members;
  for (const auto& p : table) {
    if (p.pid == self || p.pid == keeper) continue;
    auto it = known_.find(p.pid);
    bool known = it != known_.end() && it->second == p.start_time;
    if (known || p.pgid == pid_ || p.pid == pid_ || (keeper > 0 && p.ppid == keeper && claim_orphan(p))) {
      members.emplace(p.pid, p.start_time);
    }
  }
  // Descendants of members, to a fixed point (the table is not ordered parent first).
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if (members.contains(p.pid) || p.pid == self || p.pid == keeper) continue;
      auto parent = members.find(p.ppid);
      if (parent != members.end()) {
        auto pp = by_pid.find(p.ppid);
        if (pp != by_pid.end() && pp->second->start_time == parent->second) {
          members.emplace(p.pid, p.start_time);
          grew = true;
        }
      }
    }
  }
  known_ = std::move(members);
  live_.clear();
  std::vector<std::pair<pid_t, std::uint64_t>> live_pairs;
  for (const auto& [pid, start] : known_) {
    auto p = by_pid.find(pid);
    if (p != by_pid.end() && is_live(*p->second)) {
      live_.push_back(pid);
      live_pairs.emplace_back(pid, start);
    }
  }
  std::sort(live_.begin(), live_.end());
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& e : reg.entries) {
    if (e.tree != this) continue;
    e.birth = birth_;
    e.live = std::move(live_pairs);
    for (const auto& [pid, start] : known_) e.ever.insert(pid);
  }
}

void ProcessTree::refresh() {
  auto table = read_process_table();
  std::lock_guard lock(mutex_);
  refresh_locked(table);
}

std::vector<pid_t> ProcessTree::members() {
  auto table = read_process_table();
  std::lock_guard lock(mutex_);
  refresh_locked(table);
  return live_;
}

void ProcessTree::terminate_locked() {
  // The keeper holds the direct child unreaped while status_ is open, so pid_ is still the number of
  // this tree's group and of no other: the group kill can never reach a stranger.
  if (emptied_) {
    // Nothing of the tree was left after the last stop, and nothing can start anew from nothing;
    // the group kill covers a process that was somehow missed and still holds the group id.
    ::kill(-pid_, SIGKILL);
    return;
  }
  read_exit_locked();
  if (ended_ && nothing_left_) {
    // When the child ended nothing below the keeper was alive, so nothing of this tree was, and
    // nothing can have started since: there is no need to read /proc for what is left. The group
    // kill covers what the application itself might have moved into the group.
    ::kill(-pid_, SIGKILL);
    emptied_ = true;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    auto table = read_process_table();
    refresh_locked(table);
    ::kill(-pid_, SIGKILL);
    bool pending = false;
    for (const auto& p : table) {
      auto it = known_.find(p.pid);
      if (it == known_.end() || it->second != p.start_time || !is_live(p)) continue;
      signal_if_same(p.pid, p.start_time, SIGKILL);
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
  return std::unique_ptr<ProcessTree>(new ProcessTree(child->pid, std::move(child->status)));
}

void stop_all_trees() {
  const pid_t keeper = keeper_pid();
  if (keeper <= 0) return;  // nothing was ever started
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    // Every live tree still holds its direct child, so each group number is still the tree's own.
    for (const auto& e : reg.entries) ::kill(-e.pid, SIGKILL);
    bool pending = false;
    for (const auto& p : descendants_of(keeper, read_process_table())) {
      if (!is_live(p)) continue;
      signal_if_same(p.pid, p.start_time, SIGKILL);
      pending = true;
    }
    if (!pending || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
  }
}

}  // namespace kovra::platform::process
