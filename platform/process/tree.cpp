#include "platform/process/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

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
  std::uint64_t birth;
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

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool read_small_file(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return !out.empty();
}

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string text;
  if (!read_small_file(path, text)) return std::nullopt;
  auto info = parse_proc_stat(text);
  if (!info) return std::nullopt;
  return info->start_time;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ChildState state_from_siginfo(const siginfo_t& info) {
  ChildState state;
  state.kind = ChildState::Exited;
  if (info.si_code == CLD_EXITED) {
    state.exit_code = info.si_status;
  } else {
    // Killed or dumped: the shell convention, 128 + the signal number.
    state.exit_code = 128 + info.si_status;
  }
  return state;
}

}  // namespace

std::optional<ProcInfo> parse_proc_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcInfo info;
  if (!parse_number(text.substr(0, open > 0 ? open - 1 : 0), info.pid)) return std::nullopt;
  // Fields after the name: 3 state, 4 ppid, 5 pgrp, 6 session, ... 22 starttime.
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < rest.size() && fields.size() < 20) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    if (end > pos) fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 20) return std::nullopt;
  std::string_view start = fields[19];
  if (!start.empty() && start.back() == '\n') start.remove_suffix(1);
  if (fields[0].size() != 1 || !parse_number(fields[1], info.ppid) || !parse_number(fields[2], info.pgid) ||
      !parse_number(fields[3], info.sid) || !parse_number(start, info.start_time)) {
    return std::nullopt;
  }
  info.state = fields[0][0];
  return info;
}

std::vector<ProcInfo> read_process_table() {
  std::vector<ProcInfo> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  std::string text;
  char path[64];
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (!read_small_file(path, text)) continue;
    if (auto info = parse_proc_stat(text)) table.push_back(*info);
  }
  ::closedir(dir);
  return table;
}

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

ProcessTree::ProcessTree(pid_t pid, UniqueFd pidfd, std::uint64_t birth)
    : pid_(pid), pidfd_(std::move(pidfd)), birth_(birth) {
  known_[pid] = birth;
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.entries.push_back(RegistryEntry{this, pid, birth, {{pid, birth}}, {pid}});
}

ProcessTree::~ProcessTree() {
  std::lock_guard lock(mutex_);
  terminate_locked();
  auto& reg = registry();
  std::lock_guard reg_lock(reg.mutex);
  std::erase_if(reg.entries, [this](const RegistryEntry& e) { return e.tree == this; });
}

void ProcessTree::reap_direct_locked(bool block) {
  if (ended_) return;
  siginfo_t info{};
  int options = WEXITED | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, options);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The child is gone but its status cannot be read (someone else reaped it).
    ended_ = ChildState{ChildState::Unreadable, 1};
    return;
  }
  if (info.si_pid == 0) return;  // still running
  ended_ = state_from_siginfo(info);
}

ChildState ProcessTree::poll_child() { return wait_child(std::chrono::milliseconds(0)); }

ChildState ProcessTree::wait_child(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return *ended_;
  }
  // The wait itself happens outside the lock, so that a stop from another thread is not held up.
  pollfd pfd{pidfd_.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  std::lock_guard lock(mutex_);
  if (ended_) return *ended_;
  if (rc < 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0) return ChildState{ChildState::WaitFailed, 0};
  if (rc == 0) return ChildState{};
  reap_direct_locked(false);
  return ended_ ? *ended_ : ChildState{};
}

void ProcessTree::refresh_locked(const std::vector<ProcInfo>& table) {
  const pid_t self = ::getpid();
  std::unordered_map<pid_t, const ProcInfo*> by_pid;
  by_pid.reserve(table.size());
  for (const auto& p : table) by_pid[p.pid] = &p;

  // Orphans handed back to us: which tree started them? A daemon's session or group id often names
  // a member that was seen before it left; otherwise the most recently started tree that already
  // existed when the orphan was born takes it, so every orphan has exactly one owner.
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
    if (p.start_time < birth_ || owned_elsewhere(p)) return false;
    if (ever.contains(p.sid) || ever.contains(p.pgid)) return true;
    for (const auto& e : others) {
      if (e.ever.contains(p.sid) || e.ever.contains(p.pgid)) return false;
    }
    for (const auto& e : others) {
      if (e.birth > birth_ && e.birth <= p.start_time) return false;
    }
    return true;
  };

  std::unordered_map<pid_t, std::uint64_t> members;
  for (const auto& p : table) {
    auto it = known_.find(p.pid);
    bool known = it != known_.end() && it->second == p.start_time;
    if (known || p.pgid == pid_ || p.pid == pid_ || (p.ppid == self && claim_orphan(p))) {
      if (p.pid == self) continue;
      members.emplace(p.pid, p.start_time);
    }
  }
  // Descendants of members, to a fixed point (the table is not ordered parent first).
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if (members.contains(p.pid) || p.pid == self) continue;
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
    if (p != by_pid.end() && p->second->state != 'Z' && p->second->state != 'X') {
      live_.push_back(pid);
      live_pairs.emplace_back(pid, start);
    }
  }
  std::sort(live_.begin(), live_.end());
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& e : reg.entries) {
    if (e.tree != this) continue;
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
  if (emptied_) {
    // Nothing of the tree was left after the last stop, and nothing can start anew from nothing;
    // the group kill covers a process that was somehow missed and still holds the group id.
    ::kill(-pid_, SIGKILL);
    return;
  }
  const pid_t self = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    auto table = read_process_table();
    refresh_locked(table);
    ::kill(-pid_, SIGKILL);
    bool pending = false;
    for (const auto& p : table) {
      auto it = known_.find(p.pid);
      if (it == known_.end() || it->second != p.start_time) continue;
      if (p.state != 'Z' && p.state != 'X') {
        ::kill(p.pid, SIGKILL);
        pending = true;
      }
      if (p.ppid == self) {
        if (p.pid == pid_) {
          reap_direct_locked(false);
          if (!ended_) pending = true;
        } else {
          int status;
          if (::waitpid(p.pid, &status, WNOHANG) == 0) pending = true;
        }
      } else if (p.state == 'Z') {
        pending = true;  // its parent is a member that is dying; it comes back to us to be reaped
      }
    }
    if (!ended_) {
      reap_direct_locked(false);
      if (!ended_) pending = true;
    }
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
  static std::once_flag subreaper_once;
  std::call_once(subreaper_once, [] { become_child_subreaper(); });

  // A descriptor below 3 would be overwritten by another one's dup2 (or keep its close-on-exec flag
  // when duplicated onto itself); such a descriptor is moved up first. It only happens when the
  // application itself was started with a standard descriptor closed.
  UniqueFd moved[3];
  int child_fds[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (child_fds[i] >= 0 && child_fds[i] < 3) {
      moved[i].reset(::fcntl(child_fds[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i]) return std::unexpected(errno);
      child_fds[i] = moved[i].get();
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(rc);
  }
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  int rc =
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
  // The application ignores SIGPIPE; its children must not inherit that.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, child_fds[0], 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, child_fds[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, child_fds[2], 2);
  if (rc == 0 && !request.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&actions, request.working_dir.c_str());
  // Descriptors some library opened without close-on-exec must not leak into a run either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : request.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);

  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return std::unexpected(err);
  }
  // Until the child is reaped its pid cannot be reused, so this start time is the child's own.
  std::uint64_t birth = start_time_of(pid).value_or(0);
  return std::unique_ptr<ProcessTree>(new ProcessTree(pid, std::move(pidfd), birth));
}

void stop_all_trees() {
  const pid_t self = ::getpid();
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    auto table = read_process_table();
    std::unordered_set<pid_t> doomed;
    for (const auto& e : reg.entries) {
      ::kill(-e.pid, SIGKILL);
      for (const auto& p : table) {
        if (p.pgid == e.pid) doomed.insert(p.pid);
        for (const auto& [pid, start] : e.live)
          if (p.pid == pid && p.start_time == start) doomed.insert(p.pid);
      }
    }
    // At exit every orphan handed back to this process came from a run: none may outlive it.
    for (const auto& p : table) {
      if (p.ppid != self) continue;
      bool direct = false;
      for (const auto& e : reg.entries) direct = direct || e.pid == p.pid;
      if (!direct) doomed.insert(p.pid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : table)
        if (!doomed.contains(p.pid) && doomed.contains(p.ppid) && p.pid != self)
          grew = doomed.insert(p.pid).second;
    }
    bool pending = false;
    for (const auto& p : table) {
      if (!doomed.contains(p.pid)) continue;
      if (p.state != 'Z' && p.state != 'X') {
        ::kill(p.pid, SIGKILL);
        pending = true;
      }
      bool direct = false;
      for (const auto& e : reg.entries) direct = direct || e.pid == p.pid;
      if (p.ppid == self && !direct) {
        int status;
        if (::waitpid(p.pid, &status, WNOHANG) == 0) pending = true;
      }
    }
    if (!pending || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 5));
  }
}

}  // namespace kovra::platform::process
