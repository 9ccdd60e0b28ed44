#include "platform/fs/no_replace.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace kovra::platform::fs {
namespace {

// The answers of a file system (or kernel) that does not know RENAME_NOREPLACE.
bool flag_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// The file under `to` is the very file still under `from`: the link of this move, not another file.
bool same_file(Syscalls& sys, int from_dir, const char* from, int to_dir, const char* to) {
  struct stat source {};
  struct stat linked {};
  return sys.stat_at(from_dir, from, &source) == 0 && sys.stat_at(to_dir, to, &linked) == 0 &&
         source.st_dev == linked.st_dev && source.st_ino == linked.st_ino;
}

}  // namespace

std::expected<void, int> rename_no_replace(Syscalls& sys, int from_dir, const char* from, int to_dir,
                                           const char* to) {
  if (sys.rename_at(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  if (const int error = errno; !flag_unsupported(error)) return std::unexpected(error);
  if (sys.link_at(from_dir, from, to_dir, to) != 0) return std::unexpected(errno);
  if (sys.unlink_at(from_dir, from) == 0) return {};
  // The old name cannot go: take the new one away again, so the caller, who sees a failed move, still
  // has its file under the old name only and nothing else changed.
  const int error = errno;
  if (same_file(sys, from_dir, from, to_dir, to)) sys.unlink_at(to_dir, to);
  return std::unexpected(error);
}

}  // namespace kovra::platform::fs
