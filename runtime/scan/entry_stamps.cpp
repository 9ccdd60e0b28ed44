/*
 * Builds a text describing entries on disk, so that two readings can be compared as plain strings.
 * add() appends an entry's fields or its errno, and its result tells whether that line can be
 * relied on.
 */
#include "runtime/scan/entry_stamps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/fs/checked.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/scan/project_walk.hpp"

namespace kovra::runtime {
namespace {

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Taken once, before any entry is read, so every add() is judged against the same moment.
EntryStamps::EntryStamps() : settled_before_(settled_before_ns()) {}

bool EntryStamps::add(const std::string& path, bool follow) {
  text_ += path;
  // O_PATH needs no read permission on the entry itself, and with O_NOFOLLOW it opens a link
  // rather than its target.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    text_ += " absent " + std::to_string(errno) + "\n";
    return true;
  }
  text_ += " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(ns_of(st.st_mtim)) + " " + std::to_string(ns_of(st.st_ctim)) + "\n";
  return ns_of(st.st_ctim) < settled_before_ &&
         platform::fs::keeps_change_times(platform::fs::real_syscalls(), fd.get());
}

std::vector<std::string> EntryStamps::names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  // readdir promises no order; unsorted, an unchanged folder could give a different list.
  std::ranges::sort(names);
  return names;
}

}  // namespace kovra::runtime
