// Linux building blocks of handle-checked file access: descriptions of open files, bounded reads,
// complete writes, folder flushes, the local-filesystem test and the test of whether a file system's
// times can be trusted. They know nothing of projects; runtime/files/file_access.hpp builds the
// project rules on top of them.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::platform::fs {

// What fstat tells about an open file, in the terms the checks use.
struct FileInfo {
  std::uint64_t device = 0;  // st_dev: the volume
  std::uint64_t inode = 0;   // st_ino: the file on that volume
  mode_t mode = 0;           // type and permission bits
  uid_t owner = 0;           // st_uid
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  timespec modified{};
  timespec changed{};

  bool is_directory() const { return S_ISDIR(mode); }
  bool is_regular() const { return S_ISREG(mode); }
  bool is_link() const { return S_ISLNK(mode); }
  // A regular file with exactly one name: nothing else can reach its bytes through another path.
  bool is_plain_file() const { return is_regular() && links == 1; }
  bool same_object(const FileInfo& other) const { return device == other.device && inode == other.inode; }
  // Same object, and neither its content nor its metadata changed in between (size, last write and
  // last status change all equal).
  bool unchanged_since(const FileInfo& earlier) const;
};

FileInfo to_file_info(const struct stat& st);

// fstat of an open descriptor; errno on failure.
std::expected<FileInfo, int> describe(Syscalls& sys, int fd);
// The entry `name` directly in dirfd, a link described as itself; errno on failure.
std::expected<FileInfo, int> describe_entry(Syscalls& sys, int dirfd, const char* name);

// Reads from offset 0 until end of file or until `limit` bytes have been read, whichever comes first.
// Callers pass their maximum + 1 so that "too large" is seen without ever holding more. errno on
// failure. Interrupted reads are repeated.
std::expected<std::string, int> read_bounded(Syscalls& sys, int fd, std::size_t limit);

// read_bounded into a buffer the caller reuses from file to file: `out` is replaced by the bytes,
// its storage kept. `size_hint` (the size fstat gave) sizes the first read, so a file that did not
// change is read with one read(2) and the one that sees its end.
std::expected<void, int> read_bounded_into(Syscalls& sys, int fd, std::size_t limit, std::size_t size_hint,
                                           std::string& out);

// Writes every byte from offset 0. Interrupted writes are repeated; a write that makes no progress
// while bytes remain fails with EIO.
std::expected<void, int> write_all(Syscalls& sys, int fd, std::string_view bytes);

// Flushes a folder's entries (after a create, rename or unlink in it) to disk. dir may be an O_PATH
// descriptor: a readable descriptor of the same folder is opened for the flush.
std::expected<void, int> flush_folder(Syscalls& sys, int dir);

enum class FilesystemKind { kLocal, kRemoteOrUnknown, kUnreadable };

// The birth time of an open file as nanoseconds since 1970 (statx STX_BTIME), or nothing where the
// file system does not report one.
std::optional<std::int64_t> birth_time_ns(int fd);

// statfs(2) of the path against the allow-list of local disk file systems (ext2/3/4, xfs, btrfs, f2fs,
// tmpfs, overlayfs, and the vfat, exfat and ntfs3 of removable media). Network, FUSE and every other
// type is kRemoteOrUnknown.
FilesystemKind filesystem_kind(const std::string& path);

// True when the file system that holds the open `fd` gives every file and folder a status-change
// time that moves with each change of its bytes, entries or metadata and that no user call can set,
// and inode numbers that stay with their files while it is mounted: ext2/3/4, xfs, btrfs, f2fs,
// tmpfs, and overlayfs (which reports its layers' own). False for every other type, and when the
// type cannot be read: FAT and exFAT keep no change time (the kernel reports the last write, which
// any program can set back) and number their files anew at each mount; on NTFS the change time can
// be set from Windows; FUSE and network file systems report whatever their server says. A rescan
// may skip what an earlier read found unchanged by its times only where this holds.
bool keeps_change_times(Syscalls& sys, int fd);

}  // namespace kovra::platform::fs
