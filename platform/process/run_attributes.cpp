#include "platform/process/run_attributes.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::platform::process {
namespace {

// The kernel's I/O priority layout (linux/ioprio.h): the class above bit 13, the level below.
constexpr int kIoClassShift = 13;
constexpr int kIoClassRealTime = 1;
constexpr int kIoClassBestEffort = 2;
constexpr int kIoClassIdle = 3;
constexpr int kIoWhoProcess = 1;

// What the kernel gives a process whose I/O class is "none": the class of its policy and the level
// of its nice value.
int io_priority_of_policy(int policy, int nice) {
  const int base = policy & ~SCHED_RESET_ON_FORK;
  const int io_class = base == SCHED_IDLE                       ? kIoClassIdle
                       : base == SCHED_FIFO || base == SCHED_RR ? kIoClassRealTime
                                                                : kIoClassBestEffort;
  return io_class << kIoClassShift | (nice + 20) / 5;
}

bool read_oom_score_adj(int oom_file, char (&text)[16]) {
  if (oom_file >= 0) return ::pread(oom_file, text, sizeof text - 1, 0) > 0;
  const int own = ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
  if (own < 0) return false;
  const bool read = ::pread(own, text, sizeof text - 1, 0) > 0;
  ::close(own);
  return read;
}

}  // namespace

RunAttributes read_run_attributes(int oom_file) {
  RunAttributes v;
  std::memset(&v, 0, sizeof v);
  bool ok = true;
  for (int resource = 0; resource < RLIMIT_NLIMITS; ++resource)
    ok = ::getrlimit(static_cast<__rlimit_resource_t>(resource), &v.limits[resource]) == 0 && ok;
  // -1 is a nice value too: only errno tells a failure.
  errno = 0;
  v.nice = ::getpriority(PRIO_PROCESS, 0);
  ok = errno == 0 && ok;
  ok = ::sched_getaffinity(0, sizeof v.cpus, &v.cpus) == 0 && ok;
  ok = read_oom_score_adj(oom_file, v.oom_score_adj) && ok;
  v.policy = ::sched_getscheduler(0);
  sched_param param{};
  ok = v.policy >= 0 && ::sched_getparam(0, &param) == 0 && ok;
  v.priority = param.sched_priority;
  const long io = ::syscall(SYS_ioprio_get, kIoWhoProcess, 0);
  ok = io >= 0 && ok;
  v.io_priority =
      io >= 0 && (io >> kIoClassShift) != 0 ? static_cast<int>(io) : io_priority_of_policy(v.policy, v.nice);
  v.read = ok;
  return v;
}

bool same_run_attributes(const RunAttributes& a, const RunAttributes& b) {
  return a.read == b.read && std::memcmp(a.limits, b.limits, sizeof a.limits) == 0 && a.nice == b.nice &&
         CPU_EQUAL(&a.cpus, &b.cpus) &&
         std::memcmp(a.oom_score_adj, b.oom_score_adj, sizeof a.oom_score_adj) == 0 && a.policy == b.policy &&
         a.priority == b.priority && a.io_priority == b.io_priority;
}

}  // namespace kovra::platform::process
