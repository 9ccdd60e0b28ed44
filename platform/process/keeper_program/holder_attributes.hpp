// What a run holder passes on to every program it starts and any process of the same user can change
// from outside: its resource limits (soft and hard), nice value, processor affinity and OOM score
// adjustment. A run's program may change them on its own holder (`prlimit --pid $PPID`, `renice`,
// `taskset -p`), and an unprivileged process cannot always put them back (a lowered hard limit, a
// raised nice value or OOM score stay), so a holder never restores them: it notes them as it was
// forked, which are the keeper's, and one whose attributes no longer match serves no further run.
#pragma once
#include <sched.h>
#include <sys/resource.h>

#include "platform/process/fd.hpp"

namespace kovra::platform::process {

class HolderAttributes {
 public:
  // Notes the calling process's attributes as the ones every later run must start with.
  HolderAttributes();

  // True while the calling process's attributes are still the noted ones (false also when one can
  // no longer be read).
  bool unchanged() const;

 private:
  struct Values {
    rlimit limits[RLIMIT_NLIMITS];
    int nice;
    cpu_set_t cpus;
    char oom_score_adj[16];  // the text of /proc/self/oom_score_adj, NUL-padded
    bool read;               // every value above could be read
  };
  static Values read_values(int oom_file);
  static bool same(const Values& a, const Values& b);

  UniqueFd oom_file_;  // /proc/self/oom_score_adj, kept open so that each look is a single read
  Values noted_;
};

}  // namespace kovra::platform::process
