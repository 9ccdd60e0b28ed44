/*
 * Reads process facts from /proc and acts on them. One stat parser serves both the whole-table
 * scan and the lookup of a single start time. signal_if_same uses that lookup to tell a process
 * from a later one with the same pid, while descendants_of works only on a table the caller has
 * already read. A table is gathered entry by entry while processes start and end, so it does not
 * show a single instant.
 */
#include "platform/process/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <unordered_set>

namespace kovra::platform::process {
namespace {

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// True only when at least one byte was read. The size is checked after each append, so out can
// pass 64 KiB by at most one buffer.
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

std::optional<ProcInfo> read_stat(pid_t pid, std::string& text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!read_small_file(path, text)) return std::nullopt;
  return parse_proc_stat(text);
}

}  // namespace

std::optional<ProcInfo> parse_proc_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcInfo info;
  // Leaves out the space before the parenthesis too: in "12 (a) S" open is 3, and the first two
  // characters give 12.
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
  // The list starts at field 3, so field 22 sits at index 22 - 3 = 19.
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
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    // Entries such as "self" are not numbers and are passed over.
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    if (auto info = read_stat(pid, text)) table.push_back(*info);
  }
  ::closedir(dir);
  return table;
}

std::optional<std::uint64_t> start_time_of(pid_t pid) {
  std::string text;
  auto info = read_stat(pid, text);
  if (!info) return std::nullopt;
  return info->start_time;
}

// When the start time cannot be read, the empty optional equals no number, so nothing is sent.
void signal_if_same(pid_t pid, std::uint64_t start_time, int signal) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;  // gone already
  // While the pidfd is open the pid may end but its number names this process or none.
  if (start_time_of(pid) == start_time) ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
  ::close(pidfd);
}

std::vector<ProcInfo> descendants_of(pid_t root, const std::vector<ProcInfo>& table) {
  std::unordered_set<pid_t> below{root};
  std::vector<ProcInfo> out;
  // A pass picks up only children of pids already found. With root 1 and rows 3 (parent 2) then 2
  // (parent 1), the first pass adds 2, the second adds 3, and the third adds nothing and ends the
  // loop. No pid is added twice, so the loop ends on any table.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : table) {
      if (p.pid != root && !below.contains(p.pid) && below.contains(p.ppid)) {
        below.insert(p.pid);
        out.push_back(p);
        grew = true;
      }
    }
  }
  return out;
}

}  // namespace kovra::platform::process
