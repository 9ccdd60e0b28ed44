// What a process passes on to every program it starts and any process of the same user can change
// from outside: its resource limits (soft and hard), nice value, processor affinity, OOM score
// adjustment, scheduling policy and priority, and I/O priority. The application notes its own once,
// as the values every run starts with, and hands them to each run keeper it starts; the keeper and
// its holders compare their own with them (keeper_program/holder_attributes.hpp). Built into the
// application and into the keeper program alike, so that both read and compare the same way.
#pragma once
#include <sched.h>
#include <sys/resource.h>

namespace kovra::platform::process {

struct RunAttributes {
  rlimit limits[RLIMIT_NLIMITS];
  int nice;
  cpu_set_t cpus;
  char oom_score_adj[16];  // the text of oom_score_adj, NUL-padded
  int policy;              // as sched_getscheduler gives it, SCHED_RESET_ON_FORK included
  int priority;            // the static priority of a real-time policy, 0 for the others
  // The I/O class and level. The class "none" stands for what the policy and nice value give, so it
  // is read as those: a process that never set one and one that set the same explicitly compare equal.
  int io_priority;
  bool read;  // every value above could be read
};

// The calling thread's values (its process's, for the limits and the OOM score). `oom_file` is the
// calling process's /proc/self/oom_score_adj, kept open, or -1 to open it for this one read. Values
// that cannot be read stay zero, and `read` is false.
RunAttributes read_run_attributes(int oom_file);

// True when both hold the same values; a value that could not be read counts alike on both sides.
bool same_run_attributes(const RunAttributes& a, const RunAttributes& b);

}  // namespace kovra::platform::process
