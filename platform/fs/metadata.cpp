#include "platform/fs/metadata.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kovra::platform::fs {
namespace {

// The whole result of a list or get call that can grow between asking its size and reading it.
template <typename Call>
bool read_sized(std::string& out, Call call) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

}  // namespace

void carry_over_metadata(int from_fd, int to_fd) {
  struct stat from {};
  if (::fstat(from_fd, &from) == 0) {
    // Fails with EPERM for another owner unless the process may chown; the file then stays ours.
    if (::fchown(to_fd, from.st_uid, from.st_gid) != 0)
      (void)::fchown(to_fd, static_cast<uid_t>(-1), from.st_gid);
  }
  std::string names;
  if (!read_sized(names, [&](char* buffer, std::size_t size) { return ::flistxattr(from_fd, buffer, size); }))
    return;
  std::string value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (!read_sized(value, [&](char* buffer, std::size_t size) {
          return ::fgetxattr(from_fd, name, buffer, size);
        })) {
      continue;
    }
    (void)::fsetxattr(to_fd, name, value.data(), value.size(), 0);
  }
}

}  // namespace kovra::platform::fs
