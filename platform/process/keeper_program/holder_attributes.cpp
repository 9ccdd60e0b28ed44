#include "platform/process/keeper_program/holder_attributes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::platform::process {

HolderAttributes::HolderAttributes()
    : oom_file_(::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC)),
      noted_(read_values(oom_file_.get())) {}

bool HolderAttributes::unchanged() const { return same(noted_, read_values(oom_file_.get())); }

HolderAttributes::Values HolderAttributes::read_values(int oom_file) {
  Values v;
  std::memset(&v, 0, sizeof v);  // compared byte for byte; what could not be read stays zero
  bool ok = true;
  for (int resource = 0; resource < RLIMIT_NLIMITS; ++resource)
    ok = ::getrlimit(static_cast<__rlimit_resource_t>(resource), &v.limits[resource]) == 0 && ok;
  // -1 is a nice value too: only errno tells a failure.
  errno = 0;
  v.nice = ::getpriority(PRIO_PROCESS, 0);
  ok = errno == 0 && ok;
  ok = ::sched_getaffinity(0, sizeof v.cpus, &v.cpus) == 0 && ok;
  ok = ::pread(oom_file, v.oom_score_adj, sizeof v.oom_score_adj - 1, 0) > 0 && ok;
  v.read = ok;
  return v;
}

bool HolderAttributes::same(const Values& a, const Values& b) {
  // A value that could not be read at the fork (a /proc without the file) is left out alike each time.
  return a.read == b.read && std::memcmp(a.limits, b.limits, sizeof a.limits) == 0 && a.nice == b.nice &&
         CPU_EQUAL(&a.cpus, &b.cpus) &&
         std::memcmp(a.oom_score_adj, b.oom_score_adj, sizeof a.oom_score_adj) == 0;
}

}  // namespace kovra::platform::process
