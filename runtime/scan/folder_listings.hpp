// The names of each folder of an open project as the last walk read them, so that a rescan does not
// read again the names of a folder that has not changed. A folder's last write and last status change
// move whenever an entry is added to it, removed from it or renamed in it, and on the file systems
// the walk keeps names on (keeps_change_times, platform/fs/checked.hpp) the status change cannot be set back
// by a user; a folder whose device, inode and both times are what they were when its names were read still
// holds those names. Its entries are still looked at one by one on every walk, so what the names lead to
// (files, links, mounts, FIFOs) is seen as before.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovra::runtime {

// The names of one folder but "." and "..", in byte order. Each name in `text` ends with a NUL, so a
// view's data() is also the name the system calls take.
struct FolderNames {
  std::string text;
  std::vector<std::string_view> names;

  FolderNames() = default;
  // The views point into `text`: a copy would point into the original's.
  FolderNames(const FolderNames&) = delete;
  FolderNames& operator=(const FolderNames&) = delete;
};

// A folder's status as an open descriptor of it reports it.
struct FolderStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FolderStatus&) const = default;
};

struct FolderStatusHash {
  std::size_t operator()(const FolderStatus& status) const {
    std::uint64_t h = status.inode * 0x9E3779B97F4A7C15ull;
    h ^= status.device + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(status.modified_ns) + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(status.changed_ns) + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// One project's kept names, shared by its scans (ScanCache::folders). A walk reads what the walk
// before it kept without a lock and, when it ends, puts what it kept in its place: the memory holds
// the folders of one walk, which the walk's own limits bound, and is dropped with the project.
class FolderListings {
 public:
  using Kept = std::unordered_map<FolderStatus, std::shared_ptr<const FolderNames>, FolderStatusHash>;

  std::shared_ptr<const Kept> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void replace(std::shared_ptr<const Kept> kept) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(kept);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Kept> kept_ = std::make_shared<const Kept>();
};

}  // namespace kovra::runtime
