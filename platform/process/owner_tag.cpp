/*
 * Makes a process's tag from its pid and the start time in its /proc stat line, and judges a tag
 * by reading the stat line that pid has now. A tag counts as ended only on positive evidence; text
 * that does not parse or a stat line that cannot be understood gives false.
 */
#include "platform/process/owner_tag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process/proc_table.hpp"

namespace kovra::platform::process {
namespace {

struct Tag {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

bool all_digits(std::string_view text) {
  // The largest 64-bit number has 20 digits. Checking digits here also keeps out a minus sign,
  // which `from_chars` would accept for the signed pid.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<Tag> parse_tag(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = text.substr(0, dash);
  const std::string_view start_text = text.substr(dash + 1);
  if (!all_digits(pid_text) || !all_digits(start_text)) return std::nullopt;
  Tag tag;
  auto pid_end = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), tag.pid);
  auto start_end = std::from_chars(start_text.data(), start_text.data() + start_text.size(), tag.start);
  // Digits alone do not make a number fit: 99999999999 passes the check above but is out of range
  // for a pid.
  if (pid_end.ec != std::errc() || start_end.ec != std::errc() || tag.pid <= 0) return std::nullopt;
  return tag;
}

// The stat line of a process: the line, or nothing with errno set (ENOENT or ESRCH once it is gone).
std::optional<std::string> read_stat_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // `close` may change errno, and `process_tag_ended` decides by the one from the failed read.
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

bool is_process_tag(std::string_view text) { return parse_tag(text).has_value(); }

std::string own_process_tag() {
  const auto line = read_stat_line("/proc/self/stat");
  const auto info = line ? parse_proc_stat(*line) : std::nullopt;
  const std::uint64_t start = info ? info->start_time : 0;
  return std::to_string(::getpid()) + "-" + std::to_string(start);
}

bool process_tag_ended(std::string_view text) {
  const auto tag = parse_tag(text);
  if (!tag) return false;
  const auto line = read_stat_line("/proc/" + std::to_string(tag->pid) + "/stat");
  if (!line) return errno == ENOENT || errno == ESRCH;
  const auto info = parse_proc_stat(*line);
  if (!info) return false;
  // For the tag "812-5000", a process 812 that started at 9000 means the marked one has ended; one
  // that started at 5000 and is live means it has not. For "812-0" only the live check counts.
  return (tag->start != 0 && info->start_time != tag->start) || !is_live(*info);
}

}  // namespace kovra::platform::process
