/*
 * Rereads the process's own attributes on each check and compares them with a fixed baseline.
 */
#include "platform/process/keeper_program/holder_attributes.hpp"

#include <fcntl.h>

namespace kovra::platform::process {

// Construct this after the fork, since /proc/self resolves to the process that opens it.
HolderAttributes::HolderAttributes(const RunAttributes& baseline)
    : oom_file_(::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC)), baseline_(baseline) {}

bool HolderAttributes::unchanged() const {
  return same_run_attributes(baseline_, read_run_attributes(oom_file_.get()));
}

}  // namespace kovra::platform::process
