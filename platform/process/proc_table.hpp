// What /proc tells about processes: one parsed stat line per process, the whole table, and a signal
// that reaches a process only while the pid still names the same process (a pid can be reused the
// moment its holder is reaped, which the caller does not always control).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kovra::platform::process {

// One line of /proc/<pid>/stat, the fields the process layer needs.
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

// The start time of one process, when it still exists.
std::optional<std::uint64_t> start_time_of(pid_t pid);

// True for a process that has not ended (a zombie has ended).
inline bool is_live(const ProcInfo& p) { return p.state != 'Z' && p.state != 'X'; }

// Sends `signal` to `pid` only if it is still the process that started at `start_time`: the pid is
// pinned through a pidfd before its start time is compared, so a reused pid is never signalled.
void signal_if_same(pid_t pid, std::uint64_t start_time, int signal);

// Every process below `root` through parent links, to a fixed point (the table is in no order).
std::vector<ProcInfo> descendants_of(pid_t root, const std::vector<ProcInfo>& table);

}  // namespace kovra::platform::process
