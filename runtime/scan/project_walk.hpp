// The walk of a Project Space folder: every regular file below the root that the project may hold,
// with the metadata the scan keys its memory by, and the entries it left out. Folders of excluded
// names and Python environments (a folder holding "pyvenv.cfg" or a "conda-meta" folder, and the
// "bin", "lib", "lib64" and "include" of a venv made in the root itself) are passed over without a
// trace, as no part of the project. The page rescans every
// two seconds, so the walk costs an open and a status per folder, a directory read per folder that
// changed since the walk before (folder_listings.hpp; on file systems that keep a change time no user
// can set back, keeps_change_times, platform/fs/checked.hpp) and one statx per entry, and builds nothing a
// rescan of an unchanged project does not use: paths go into one text, and the decimal time stamps
// are written only for what is shown.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/syscalls.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// Messages the walk shares with the scan around it.
inline constexpr std::string_view kScanListFailed = "อ่านรายการไฟล์ไม่ได้";
inline constexpr std::string_view kScanChangedDuringScan = "ไฟล์เปลี่ยนระหว่างสแกน กรุณาสแกนใหม่";

// A folder whose entries cannot be read, named with the system's reason (errno), so the user knows
// which folder to open up or leave out: "อ่านรายการไฟล์ไม่ได้ · <folder> · <reason>".
std::string listing_failure(std::string_view folder, int error);

// One listed regular file. Its path is a range of ProjectWalk::paths.
struct ListedFile {
  std::uint32_t path_start = 0;
  std::uint32_t path_size = 0;
  std::uint64_t bytes = 0;
  timespec modified{};
  ScanCache::FileKey key;
};

struct ProjectWalk {
  std::uint64_t root_device = 0;
  std::string paths;              // every listed path, one after the other
  std::vector<ListedFile> files;  // in byte order of their paths
  bool limited = false;           // stopped at the depth or file-count limit
  // The project's file system keeps change times that no user can set back and inode numbers that
  // stay with their files (keeps_change_times, platform/fs/checked.hpp): what was read of a file may be
  // recalled by its key. Elsewhere every file is read on every scan.
  bool times_kept = false;
  std::uint64_t skipped_platform = 0;
  std::vector<SkippedEntry> skipped;  // in walk order

  std::string_view path(const ListedFile& file) const {
    return {paths.data() + file.path_start, file.path_size};
  }
  // The file as a listing shows it.
  FileStat stat(const ListedFile& file) const;
};

// Whether the walk passes over the open folder as a Python environment: it holds the file
// "pyvenv.cfg" or the folder "conda-meta" (below the root; the root itself is the project).
bool holds_python_environment(int dirfd);

// Whether the project-relative folder `path` lies in a Python environment the walk passes over: a
// folder on its way (itself included) holds one, or it lies in the "bin", "lib", "lib64" or "include"
// of a virtual environment made in the root. `rootfd` is the root folder; links are not followed.
bool in_python_environment(int rootfd, std::string_view path);

// Seconds times 10^9 plus nanoseconds, as decimal digits.
std::string decimal_ns(const timespec& ts);

// How long ago a file or folder must have changed last for what was read of it to be recalled by
// its time stamps. The kernel stamps changes with a clock that moves in ticks, and some file
// systems store whole seconds or even two: what was read in the same tick as a change, just before
// another change in that tick, would be recalled under stamps that second change left as they were.
inline constexpr std::int64_t kSettleNs = 2'000'000'000;

// Now less kSettleNs, in nanoseconds since the epoch on the clock the kernel stamps changes with.
std::int64_t settled_before_ns();

// What the scan's memory keys a file by: device, inode, size, last write and last status change.
ScanCache::FileKey file_key_of(const struct stat& st);

// Depth first, each folder's entries in byte order of their names; stops (successfully, with the
// limited flag) at the depth and file-count limits before anything past them is read. `rootfd` is
// a readable descriptor of the root folder, whose path `root` names the folders in messages; `sys`
// reads the file system's type and each folder's and entry's metadata. With `listings`, on a file
// system that keeps change times, a folder whose status is what it was when a walk before read its
// names is not read again, and the names this walk read are kept for the next; elsewhere, and after
// a walk that failed, nothing is kept.
std::expected<ProjectWalk, std::string> walk_project(int rootfd, std::string_view root,
                                                     platform::fs::Syscalls& sys,
                                                     FolderListings* listings = nullptr);

// The same walk with the same result, its folders read on up to `threads` threads (the calling one
// and pool threads), all through `sys`: what a rescan of an unchanged project spends its time on.
std::expected<ProjectWalk, std::string> walk_project_spread(
    int rootfd, std::string_view root, std::size_t threads, FolderListings* listings = nullptr,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

}  // namespace kovra::runtime
