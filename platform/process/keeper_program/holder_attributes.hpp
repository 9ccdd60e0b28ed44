// The values the run keeper and its holders must keep for every run they start (run_attributes.hpp):
// the application's, as it noted them once and handed them to the keeper. A run's program may change
// them on its own holder (`prlimit --pid $PPID`, `renice`, `taskset -p`, `chrt`, `ionice`), or on the
// keeper it finds as its holder's parent, and an unprivileged process cannot always put them back (a
// lowered hard limit, a raised nice value or OOM score stay), so nothing here restores them: a holder
// whose values no longer match serves no further run, and a keeper whose values no longer match
// forks no further holder (the application then starts another keeper).
#pragma once
#include "platform/process/fd.hpp"
#include "platform/process/run_attributes.hpp"

namespace kovra::platform::process {

class HolderAttributes {
 public:
  // Compares the calling process's values with `baseline` from now on.
  explicit HolderAttributes(const RunAttributes& baseline);

  // True while the calling process's values are still the baseline (false also when one can no
  // longer be read).
  bool unchanged() const;

 private:
  UniqueFd oom_file_;  // /proc/self/oom_score_adj, kept open so that each look is a single read
  RunAttributes baseline_;
};

}  // namespace kovra::platform::process
