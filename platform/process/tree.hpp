// Process trees on Linux. A run's program is started by its own run holder (keeper.hpp) in a
// process group of its own; the tree is every process that descends from the holder (found through
// the parent links in /proc). The holder is the subreaper of this run alone, so a grandchild that
// calls setsid or double-forks comes back to it when its parent ends and is still found, stopped and
// reaped, while nothing of another run, nor anything else the application starts, can ever be taken
// for a member. Stopping a tree sends SIGKILL to every member until none is left, each through a
// pidfd after its start time is checked, so a signal never reaches a process that took a member's
// pid. A holder killed from outside leaves its run's processes to the keeper, where nothing tells
// them apart by descent any more: the stop then has the keeper end every process that belongs to no
// live holder, which are exactly the processes of runs whose holders are gone.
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
#include "platform/process/keeper.hpp"
#include "platform/process/proc_table.hpp"

namespace kovra::platform::process {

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

  // The direct child's pid; 0 for a run whose holder was lost at its start (spawn_tree).
  pid_t pid() const { return pid_; }

  // A descriptor that becomes readable once the child's end can be read (poll_child then answers
  // at once), for a caller that waits on other descriptors too.
  int end_fd() const { return status_.get(); }

  // Zero-time-out look at the direct child. Once it has been seen to end (here or while the tree
  // was terminated) the same answer is given again.
  ChildState poll_child();

  // The same, waiting up to the time-out for the child to end.
  ChildState wait_child(std::chrono::milliseconds timeout);

  // Reads /proc: the live (non-zombie) members, sorted.
  std::vector<pid_t> members();

  // SIGKILL to every member until none is left (bounded to a few seconds for processes stuck in
  // uninterruptible sleep) and the direct child's exit has been reported; the holder reaps them.
  // Once the holder is gone, the keeper ends what is left of the run instead.
  void terminate();

 private:
  friend std::expected<std::unique_ptr<ProcessTree>, int> spawn_tree(const SpawnRequest& request);
  friend void stop_all_trees();
  ProcessTree(pid_t pid, pid_t holder, UniqueFd status);
  bool refresh_locked();
  bool holder_gone_locked() const;
  void read_exit_locked();
  void terminate_locked();

  std::mutex mutex_;
  pid_t pid_;
  pid_t holder_;  // the run's holder; it lives until the tree is released, unless killed from outside
  // The holder sends the direct child's exit code here; closing it releases the run. The holder has
  // the only other end, so the socket hangs up exactly when the holder has ended.
  UniqueFd status_;
  std::optional<ChildState> ended_;
  bool nothing_left_ = false;  // the holder saw nothing else of the run alive when the child ended
  std::unordered_map<pid_t, std::uint64_t> members_;  // the live members of the last look, by start time
  std::vector<pid_t> live_;
  bool emptied_ = false;  // a stop found nothing of the tree left
};

// Starts the program through the run keeper (keeper_spawn: a holder of its own, a new process group,
// the given standard descriptors and nothing else open, default signal handling). Returns the errno of
// the failure (or keeper_spawn's own failures). A run whose holder took the start and was then lost
// before it reported (stopped, say) is no failure: its program may have run, perhaps to its end. Its
// tree comes back without a pid, its child state Unreadable from the start; what the holder left was
// ended, so the program's output pipes reach their end.
std::expected<std::unique_ptr<ProcessTree>, int> spawn_tree(const SpawnRequest& request);

// Terminates every process of every run (the application's exit): all that descends from the keeper
// but the holders of live trees, which report their programs' ends and go when the trees are released.
void stop_all_trees();

}  // namespace kovra::platform::process
