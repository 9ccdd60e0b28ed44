#include "runtime/scan/project_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::runtime {
namespace {

using platform::fs::UniqueFd;

constexpr std::string_view kMsgStatFailed = "อ่านข้อมูลไฟล์ไม่ได้";
constexpr std::string_view kMsgBadModifiedTime = "เวลาแก้ไขไฟล์ไม่ถูกต้อง";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::int64_t to_ns(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// A skipped entry as CatalogSnapshot::skipped keeps it: the path in a form that can be shown.
FileStat skipped_stat(std::string_view prefix, std::string_view name, const struct stat& st) {
  std::string relative(prefix);
  if (!relative.empty()) relative += '/';
  relative += name;
  if (!core::is_valid_utf8(relative)) relative = core::utf8_decode_lossy(relative);
  return FileStat{std::move(relative), static_cast<std::uint64_t>(st.st_size),
                  st.st_mtim.tv_sec < 0 ? "" : decimal_ns(st.st_mtim)};
}

// An entry's own metadata (a link described as itself), and whether it is the root of a mount.
// The entry is never automounted, and a network file system answers from what it has cached, so a
// mount point is recognised without waiting on the mount.
struct EntryStat {
  struct stat st {};
  bool mount_root = false;
};

std::optional<EntryStat> stat_entry(platform::fs::Syscalls& sys, int dirfd, const char* name) {
  struct statx sx {};
  if (sys.statx_at(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_BASIC_STATS,
                   &sx) != 0) {
    return std::nullopt;
  }
  EntryStat entry;
  entry.st.st_mode = sx.stx_mode;
  entry.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  entry.st.st_ino = sx.stx_ino;
  entry.st.st_size = static_cast<off_t>(sx.stx_size);
  entry.st.st_mtim = timespec{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  entry.st.st_ctim = timespec{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  entry.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return entry;
}

// The names of one folder. Each name in `text` ends with a NUL, so a view's data() is also the
// name the system calls take.
struct FolderNames {
  std::string text;
  std::vector<std::string_view> names;
};

class Walker {
 public:
  Walker(ProjectWalk& walk, platform::fs::Syscalls& sys) : walk_(walk), sys_(sys), records_(kRecordBytes) {}

  std::expected<void, std::string> folder(int dirfd, std::string_view prefix, std::size_t depth);

 private:
  static constexpr std::size_t kRecordBytes = 32 * 1024;

  // Every name in the open folder but "." and "..", in byte order, read straight from the
  // descriptor: one getdents64 for a folder of a few hundred entries, and one that sees the end.
  std::expected<void, std::string> read_names(int dirfd, FolderNames& folder);

  ProjectWalk& walk_;
  platform::fs::Syscalls& sys_;
  std::vector<char> records_;  // reused for every folder: names are copied out before the next
};

std::expected<void, std::string> Walker::read_names(int dirfd, FolderNames& folder) {
  std::vector<std::size_t> starts;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dirfd, records_.data(), records_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(kScanListFailed);
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // glibc's dirent64 has the layout getdents64(2) fills.
      const auto* record = reinterpret_cast<const dirent64*>(records_.data() + at);
      const std::string_view name(record->d_name);
      at += record->d_reclen;
      if (name == "." || name == "..") continue;
      starts.push_back(folder.text.size());
      folder.text += name;
      folder.text += '\0';
    }
  }
  folder.names.reserve(starts.size());
  for (std::size_t start : starts) folder.names.emplace_back(folder.text.c_str() + start);
  std::sort(folder.names.begin(), folder.names.end());
  return {};
}

std::expected<void, std::string> Walker::folder(int dirfd, std::string_view prefix, std::size_t depth) {
  if (depth > kWalkMaxDepth || walk_.files.size() >= kListingMaxFiles) {
    walk_.limited = true;
    return {};
  }
  // Filled in place: the names are views into its text.
  FolderNames listed;
  KOVRA_TRY_VOID(read_names(dirfd, listed));
  std::string child_prefix;
  for (const std::string_view name : listed.names) {
    if (walk_.files.size() >= kListingMaxFiles) {
      walk_.limited = true;
      return {};
    }
    if (is_excluded_name(name) && name != ".gitignore") continue;
    if (is_unportable_name(name)) {
      ++walk_.skipped_platform;
      struct stat st {};
      if (::fstatat(dirfd, name.data(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0)
        walk_.skipped.push_back(skipped_stat(prefix, name, st));
      continue;
    }
    auto entry = stat_entry(sys_, dirfd, name.data());
    if (!entry) return fail(kMsgStatFailed);
    const struct stat& st = entry->st;
    if (S_ISLNK(st.st_mode)) {
      walk_.skipped.push_back(skipped_stat(prefix, name, st));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (name == ".gitignore") continue;
      if (entry->mount_root || static_cast<std::uint64_t>(st.st_dev) != walk_.root_device) {
        // A mount inside the project (network, FUSE, bind): checked access refuses it, so it is
        // skipped like a name the project cannot hold, and never walked.
        ++walk_.skipped_platform;
        walk_.skipped.push_back(skipped_stat(prefix, name, st));
        continue;
      }
      UniqueFd child(::openat(dirfd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail(errno == EACCES || errno == EPERM ? kScanListFailed : kScanChangedDuringScan);
      struct stat opened {};
      if (::fstat(child.get(), &opened) != 0) return fail(kMsgStatFailed);
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return fail(kScanChangedDuringScan);
      child_prefix.assign(prefix);
      if (!child_prefix.empty()) child_prefix += '/';
      child_prefix += name;
      KOVRA_TRY_VOID(folder(child.get(), child_prefix, depth + 1));
      if (walk_.limited) return {};
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      // FIFOs, sockets and devices: no project content, and opening one could block.
      ++walk_.skipped_platform;
      walk_.skipped.push_back(skipped_stat(prefix, name, st));
      continue;
    }
    if (st.st_mtim.tv_sec < 0) return fail(kMsgBadModifiedTime);
    ListedFile file;
    file.path_start = static_cast<std::uint32_t>(walk_.paths.size());
    if (!prefix.empty()) {
      walk_.paths += prefix;
      walk_.paths += '/';
    }
    walk_.paths += name;
    file.path_size = static_cast<std::uint32_t>(walk_.paths.size() - file.path_start);
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    file.modified = st.st_mtim;
    file.key = ScanCache::FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint64_t>(st.st_size), to_ns(st.st_mtim), to_ns(st.st_ctim)};
    walk_.files.push_back(file);
  }
  return {};
}

}  // namespace

std::string decimal_ns(const timespec& ts) {
  // Seconds times 10^9 plus nanoseconds, in 128 bits so no time stamp can overflow.
  unsigned __int128 value =
      static_cast<unsigned __int128>(static_cast<std::uint64_t>(ts.tv_sec)) * 1'000'000'000u +
      static_cast<unsigned __int128>(ts.tv_nsec);
  // Every time stamp before the year 2554 fits in 64 bits, where the digits come without a 128-bit
  // division per digit.
  if (value <= std::numeric_limits<std::uint64_t>::max()) {
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(value));
    return std::string(buffer, written.ptr);
  }
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

FileStat ProjectWalk::stat(const ListedFile& file) const {
  return FileStat{std::string(path(file)), file.bytes, decimal_ns(file.modified)};
}

std::expected<ProjectWalk, std::string> walk_project(int rootfd, platform::fs::Syscalls& sys) {
  ProjectWalk walk;
  struct stat root {};
  if (::fstat(rootfd, &root) != 0) return fail(kMsgStatFailed);
  walk.root_device = static_cast<std::uint64_t>(root.st_dev);
  Walker walker(walk, sys);
  KOVRA_TRY_VOID(walker.folder(rootfd, "", 0));
  // Each folder's names are in byte order, which puts the paths in byte order too, except where a
  // folder's name is a prefix of a sibling's name and the sibling's next byte sorts before "/".
  const auto by_path = [&walk](const ListedFile& a, const ListedFile& b) { return walk.path(a) < walk.path(b); };
  if (!std::is_sorted(walk.files.begin(), walk.files.end(), by_path)) {
    std::sort(walk.files.begin(), walk.files.end(), by_path);
  }
  return walk;
}

}  // namespace kovra::runtime
