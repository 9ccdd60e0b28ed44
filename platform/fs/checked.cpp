/*
 * Turns open descriptors, and in one case a path, into the facts and bytes that file checks work
 * with. Reads and writes keep their own offset, starting at 0, and go on after short or
 * interrupted calls; failures there come back as errno values. Most functions go through the
 * caller's Syscalls, while birth_time_ns and filesystem_kind ask the kernel directly. Whether a
 * file system is local and whether its change times hold are both looked up in one table.
 */
#include "platform/fs/checked.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kovra::platform::fs {
namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// statfs f_type values (linux/magic.h and the file systems' own headers) of the local disk file
// systems, and whether each keeps a status-change time no user can set back (keeps_change_times).
struct LocalFilesystem {
  unsigned long type;
  bool keeps_change_times;
};
constexpr std::array<LocalFilesystem, 9> kLocalFilesystems = {{
    {0xEF53UL, true},       // ext2, ext3, ext4
    {0x58465342UL, true},   // xfs
    {0x9123683EUL, true},   // btrfs
    {0xF2F52010UL, true},   // f2fs
    {0x01021994UL, true},   // tmpfs
    {0x794C7630UL, true},   // overlayfs (its layers' own times)
    {0x4D44UL, false},      // vfat / msdos (removable media)
    {0x2011BAB0UL, false},  // exfat (removable media)
    {0x7366746EUL, false},  // ntfs3 (removable media)
}};

// The entry of an f_type in the list, or null.
const LocalFilesystem* local_filesystem(unsigned long type) {
  // f_type can be a signed type, so a value with its top bit set, such as 0x9123683E, may arrive
  // widened to 0xFFFFFFFF9123683E. Keeping the low 32 bits lets it match the table.
  type &= 0xFFFFFFFFUL;
  for (const LocalFilesystem& local : kLocalFilesystems) {
    if (local.type == type) return &local;
  }
  return nullptr;
}

}  // namespace

std::optional<std::int64_t> birth_time_ns(int fd) {
  struct statx sx {};
  int rc;
  do {
    rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx);
  } while (rc != 0 && errno == EINTR);
  // statx can succeed without a birth time; the returned mask tells whether stx_btime was filled
  // in.
  if (rc != 0 || (sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(sx.stx_btime.tv_nsec);
}

// The last write time can be set back by a program after a rewrite of equal size; the
// status-change time is compared too, to catch that.
bool FileInfo::unchanged_since(const FileInfo& earlier) const {
  return same_object(earlier) && size == earlier.size && same_time(modified, earlier.modified) &&
         same_time(changed, earlier.changed);
}

FileInfo to_file_info(const struct stat& st) {
  FileInfo info;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = st.st_mode;
  info.owner = st.st_uid;
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  // st_size is signed; a negative value would turn into a huge unsigned size.
  info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.modified = st.st_mtim;
  info.changed = st.st_ctim;
  return info;
}

std::expected<FileInfo, int> describe(Syscalls& sys, int fd) {
  struct stat st {};
  if (sys.stat_fd(fd, &st) != 0) return std::unexpected(errno);
  return to_file_info(st);
}

std::expected<FileInfo, int> describe_entry(Syscalls& sys, int dirfd, const char* name) {
  struct stat st {};
  if (sys.stat_at(dirfd, name, &st) != 0) return std::unexpected(errno);
  return to_file_info(st);
}

std::expected<std::string, int> read_bounded(Syscalls& sys, int fd, std::size_t limit) {
  std::string out;
  // Grow in steps rather than reserving `limit` up front: most files are far below their limit.
  constexpr std::size_t kStep = 64 * 1024;
  while (out.size() < limit) {
    const std::size_t have = out.size();
    // With a limit of 100000 the first read asks for 65536 bytes and the second for at most 34464.
    const std::size_t want = std::min(kStep, limit - have);
    out.resize(have + want);
    ssize_t n = sys.read_at(fd, out.data() + have, want, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) {
        // Drops the zero bytes just added, which would otherwise count as content and move the
        // next offset.
        out.resize(have);
        continue;
      }
      return std::unexpected(errno);
    }
    out.resize(have + static_cast<std::size_t>(n));
    // Only a read of 0 bytes means the end; a short read just leads to another one.
    if (n == 0) break;
  }
  return out;
}

std::expected<void, int> read_bounded_into(Syscalls& sys, int fd, std::size_t limit, std::size_t size_hint,
                                           std::string& out) {
  constexpr std::size_t kStep = 64 * 1024;
  // One byte past the expected end, so that the read that finds the end needs no second buffer.
  std::size_t want = size_hint < limit ? size_hint + 1 : limit;
  std::size_t have = 0;
  out.resize(want);
  while (have < limit) {
    // Reached when the file is longer than the hint. With a hint of 10 and a limit of 100, 11
    // bytes are asked for first; once all 11 are filled, the buffer grows to 100.
    if (have == want) {
      want = std::min(limit, want + kStep);
      out.resize(want);
    }
    ssize_t n = sys.read_at(fd, out.data() + have, want - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return std::unexpected(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the part of the buffer no read filled.
  out.resize(have);
  return {};
}

std::expected<void, int> write_all(Syscalls& sys, int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = sys.write_at(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> flush_folder(Syscalls& sys, int dir) {
  int fd = sys.open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  for (;;) {
    if (sys.flush(owned.get()) == 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

FilesystemKind filesystem_kind(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FilesystemKind::kUnreadable;
  return local_filesystem(static_cast<unsigned long>(st.f_type)) != nullptr
             ? FilesystemKind::kLocal
             : FilesystemKind::kRemoteOrUnknown;
}

bool keeps_change_times(Syscalls& sys, int fd) {
  struct statfs st {};
  if (sys.stat_fs(fd, &st) != 0) return false;
  const LocalFilesystem* local = local_filesystem(static_cast<unsigned long>(st.f_type));
  // Being local is not enough: vfat is in the table, yet gives false here.
  return local != nullptr && local->keeps_change_times;
}

}  // namespace kovra::platform::fs
