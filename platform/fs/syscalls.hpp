// The few system calls that checked file access, the project writer and the project walk make,
// behind one seam.
//
// Production code always uses real_syscalls(). Tests derive from Syscalls to fail the Nth write,
// flush, rename or read-back (or to fire a cancellation at an exact moment), which is the only way to
// reach the writer's rollback paths on a healthy disk, or to report what a file system other than the
// test machine's would (its type, its times). Every method has the contract of the system
// call it wraps: a negative result with errno set on failure.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>

namespace kovra::platform::fs {

// Resolution flags for opens on the way down to a project: never leave the starting folder, never
// follow a symbolic link or a /proc magic link, at any component.
inline constexpr std::uint64_t kResolveNoLinks =
    0x08 /*RESOLVE_BENEATH*/ | 0x04 /*RESOLVE_NO_SYMLINKS*/ | 0x02 /*RESOLVE_NO_MAGICLINKS*/;
// Resolution flags that follow symbolic links but never leave the starting folder on the way (a
// link that leads out, or an absolute one, fails with EXDEV) and never follow a /proc magic link:
// where a name inside a folder leads, judged in one call.
inline constexpr std::uint64_t kResolveBeneath = 0x08 /*RESOLVE_BENEATH*/ | 0x02 /*RESOLVE_NO_MAGICLINKS*/;
// Resolution flags for every open inside a project: as above, and never into another mount (a
// network, FUSE or bind mount inside the project is refused like a link).
inline constexpr std::uint64_t kResolveStrict = kResolveNoLinks | 0x01 /*RESOLVE_NO_XDEV*/;

class Syscalls {
 public:
  virtual ~Syscalls() = default;

  // openat2(2) relative to dirfd. On a kernel without openat2 (before 5.6) a single path component is
  // opened with openat(2) and O_NOFOLLOW instead; anything longer is refused with ENOSYS.
  virtual int open_at(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve);
  virtual int mkdir_at(int dirfd, const char* name, mode_t mode);
  virtual int stat_fd(int fd, struct stat* out);
  // fstatat(2) with AT_SYMLINK_NOFOLLOW: a link is described, never followed.
  virtual int stat_at(int dirfd, const char* name, struct stat* out);
  // statx(2) of an entry with the caller's flags and mask.
  virtual int statx_at(int dirfd, const char* name, int flags, unsigned mask, struct statx* out);
  // fstatfs(2): the file system that holds the open file.
  virtual int stat_fs(int fd, struct statfs* out);
  virtual ssize_t read_at(int fd, void* buffer, std::size_t count, off_t offset);
  virtual ssize_t write_at(int fd, const void* buffer, std::size_t count, off_t offset);
  virtual int flush(int fd);
  virtual int set_mode(int fd, mode_t mode);
  // ftruncate(2).
  virtual int set_size(int fd, off_t size);
  // renameat2(2); flags 0 or RENAME_NOREPLACE.
  virtual int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  // linkat(2) without flags: a symbolic link is linked as itself, never followed.
  virtual int link_at(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlink_at(int dirfd, const char* name);
  // unlinkat(2) with AT_REMOVEDIR: removes an empty folder.
  virtual int remove_folder_at(int dirfd, const char* name);
};

// The seam that calls the kernel. Stateless, shared by every caller.
Syscalls& real_syscalls();

}  // namespace kovra::platform::fs
