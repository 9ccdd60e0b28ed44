// Process trees on Linux. A run's program is started in a process group of its own; the tree is that
// group plus every process descended from a member (found through the parent links in /proc), plus the
// orphans that the kernel hands back to this application as child subreaper when a member that started
// them ends. So a grandchild that calls setsid or double-forks is still found, stopped and reaped.
// Stopping a tree sends SIGKILL to every member until none is left, and reaps what is ours to reap.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process/fd.hpp"

namespace kovra::platform::process {

// One line of /proc/<pid>/stat, the fields the tree needs.
struct ProcInfo {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot; tells a reused pid from the old one
};

// Parses the text of /proc/<pid>/stat. The command name may hold spaces and parentheses, so the
// fields are read after the last ")".
std::optional<ProcInfo> parse_proc_stat(std::string_view text);

// A snapshot of every process visible in /proc (unreadable entries are skipped: they ended).
std::vector<ProcInfo> read_process_table();

// Makes this process a child subreaper, so orphans of started trees come back to it instead of
// init. Idempotent; spawn_tree calls it before the first start.
bool become_child_subreaper();

struct SpawnRequest {
  std::string program;                 // absolute path; never searched for on PATH
  std::vector<std::string> arguments;  // argv after argv[0] (argv[0] is the program path)
  std::string working_dir;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// How the direct child stands.
struct ChildState {
  enum Kind { Running, Exited, Unreadable, WaitFailed } kind = Running;
  int exit_code = 0;  // Exited: the exit status, or 128 + signal number when a signal ended it
};

class ProcessTree {
 public:
  ~ProcessTree();  // terminates whatever is left of the tree
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  pid_t pid() const { return pid_; }

  // Zero-time-out look at the direct child. Once it has been seen to end (here or while the tree
  // was terminated) the same answer is given again.
  ChildState poll_child();

  // The same, waiting up to the time-out for the child to end.
  ChildState wait_child(std::chrono::milliseconds timeout);

  // Re-reads /proc and updates which processes belong to the tree. Cheap enough to run a few times
  // a second; the kill path runs it on its own as well.
  void refresh();

  // The live (non-zombie) members after a refresh, sorted.
  std::vector<pid_t> members();

  // SIGKILL to every member until none is left (bounded to a few seconds for processes stuck in
  // uninterruptible sleep); reaps the direct child and every orphan handed back to this process.
  void terminate();

 private:
  friend std::expected<std::unique_ptr<ProcessTree>, int> spawn_tree(const SpawnRequest& request);
  friend void stop_all_trees();
  ProcessTree(pid_t pid, UniqueFd pidfd, std::uint64_t birth);
  void refresh_locked(const std::vector<ProcInfo>& table);
  void reap_direct_locked(bool block);
  void terminate_locked();

  std::mutex mutex_;
  pid_t pid_;
  UniqueFd pidfd_;
  std::uint64_t birth_;  // start time of the direct child
  std::optional<ChildState> ended_;
  std::unordered_map<pid_t, std::uint64_t> known_;  // members seen so far, by start time
  std::vector<pid_t> live_;
  bool emptied_ = false;  // a stop found nothing of the tree left
};

// Starts the program in a new process group with the given descriptors as its standard input,
// output and error and nothing else open; signal dispositions and mask are reset to defaults.
// Returns the errno of the failure.
std::expected<std::unique_ptr<ProcessTree>, int> spawn_tree(const SpawnRequest& request);

// Terminates every tree that is still alive (the application's exit).
void stop_all_trees();

}  // namespace kovra::platform::process
