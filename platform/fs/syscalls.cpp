/*
 * Forwards file operations to the kernel, mostly relative to a folder descriptor, and leaves errno
 * as the failed call set it. Opening, resizing and asking about the file system start again after
 * EINTR; the other methods hand an interrupted call back to the caller. Only opening has a second
 * route, for kernels without openat2. No state is kept between calls, so one shared object serves
 * all callers.
 */
#include "platform/fs/syscalls.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::platform::fs {

int Syscalls::open_at(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 refuses a mode without O_CREAT / O_TMPFILE.
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    // Called by number with the struct's size, from which the kernel tells which version of
    // open_how it was given.
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // Only a missing call leads to the fallback. A refusal by the resolve flags, such as EXDEV or
    // ELOOP, is final, because openat knows nothing of them.
    if (errno != ENOSYS) return -1;
    break;
  }
  // Old kernel: only a single component can be opened with the same guarantees.
  if (std::strchr(path, '/') != nullptr || std::strcmp(path, "..") == 0) {
    // O_NOFOLLOW covers the last component alone: in "a/b" a link at "a" would be followed, and
    // ".." would leave the folder.
    errno = ENOSYS;
    return -1;
  }
  for (;;) {
    int fd = ::openat(dirfd, path, flags | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int Syscalls::mkdir_at(int dirfd, const char* name, mode_t mode) { return ::mkdirat(dirfd, name, mode); }

int Syscalls::stat_fd(int fd, struct stat* out) { return ::fstat(fd, out); }

int Syscalls::stat_at(int dirfd, const char* name, struct stat* out) {
  return ::fstatat(dirfd, name, out, AT_SYMLINK_NOFOLLOW);
}

int Syscalls::statx_at(int dirfd, const char* name, int flags, unsigned mask, struct statx* out) {
  return ::statx(dirfd, name, flags, mask, out);
}

int Syscalls::stat_fs(int fd, struct statfs* out) {
  for (;;) {
    if (::fstatfs(fd, out) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

ssize_t Syscalls::read_at(int fd, void* buffer, std::size_t count, off_t offset) {
  // Works at the given offset without moving the descriptor's own; fewer bytes than asked may come
  // back, and 0 means end of file.
  return ::pread(fd, buffer, count, offset);
}

ssize_t Syscalls::write_at(int fd, const void* buffer, std::size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}

int Syscalls::flush(int fd) { return ::fsync(fd); }

int Syscalls::set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int Syscalls::set_size(int fd, off_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int Syscalls::rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int Syscalls::link_at(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

// Without AT_REMOVEDIR a folder is refused, so this removes only other kinds of entry.
int Syscalls::unlink_at(int dirfd, const char* name) { return ::unlinkat(dirfd, name, 0); }

int Syscalls::remove_folder_at(int dirfd, const char* name) { return ::unlinkat(dirfd, name, AT_REMOVEDIR); }

Syscalls& real_syscalls() {
  // No members: sharing one instance between threads is safe.
  static Syscalls instance;
  return instance;
}

}  // namespace kovra::platform::fs
