#include "runtime/scan/project_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "core/tasks.hpp"
#include "core/utf8.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::runtime {
namespace {

using platform::fs::UniqueFd;

constexpr std::string_view kMsgStatFailed = "อ่านข้อมูลไฟล์ไม่ได้";
constexpr std::string_view kMsgBadModifiedTime = "เวลาแก้ไขไฟล์ไม่ถูกต้อง";

using core::fail;

std::int64_t timespec_ns(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// A skipped entry as CatalogSnapshot::skipped keeps it: the path in a form that can be shown.
SkippedEntry skipped_stat(std::string_view prefix, std::string_view name, const struct stat& st,
                          SkipReason reason) {
  std::string relative(prefix);
  if (!relative.empty()) relative += '/';
  relative += name;
  if (!core::is_valid_utf8(relative)) relative = core::utf8_decode_lossy(relative);
  return SkippedEntry{{std::move(relative), static_cast<std::uint64_t>(st.st_size),
                       st.st_mtim.tv_sec < 0 ? "" : decimal_ns(st.st_mtim)},
                      reason,
                      S_ISDIR(st.st_mode)};
}

// Whether a skipped entry counts among the entries a project cannot hold.
bool is_platform_skip(SkipReason reason) { return reason != SkipReason::kLink; }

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

constexpr std::size_t kRecordBytes = 32 * 1024;

// Every name in the open folder but "." and "..", in byte order, read straight from the
// descriptor: one getdents64 for a folder of a few hundred entries, and one that sees the end.
// `records` is the caller's buffer, reused for every folder: names are copied out of it. A failure
// is the system's errno.
std::expected<void, int> read_names(int dirfd, std::vector<char>& records, FolderNames& folder) {
  std::vector<std::size_t> starts;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dirfd, records.data(), records.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      // glibc's dirent64 has the layout getdents64(2) fills.
      const auto* record = reinterpret_cast<const dirent64*>(records.data() + at);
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

FolderStatus status_of(const struct stat& st) {
  return FolderStatus{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      timespec_ns(st.st_mtim), timespec_ns(st.st_ctim)};
}

// The names of the folders of one walk: recalled from what the walk before kept when the folder's
// status is the same, read otherwise. Without `recall` (a file system whose times a user can set
// back, or that numbers its folders anew at each mount) every folder is read and nothing is kept.
// Used by every thread of a spread walk at once.
class FolderReader {
 public:
  FolderReader(FolderListings* listings, bool recall)
      : listings_(recall ? listings : nullptr),
        dropped_(listings),
        before_(listings_ != nullptr ? listings_->kept() : nullptr),
        settled_before_(settled_before_ns()) {}

  // The names of the open folder `dirfd`, whose status was taken from the same descriptor before
  // this call. A failure is the system's errno.
  std::expected<std::shared_ptr<const FolderNames>, int> names(int dirfd, const FolderStatus& status,
                                                               std::vector<char>& records) {
    if (before_ != nullptr) {
      if (const auto kept = before_->find(status); kept != before_->end()) {
        remember(status, kept->second);
        return kept->second;
      }
    }
    auto read = std::make_shared<FolderNames>();
    if (auto done = read_names(dirfd, records, *read); !done) return std::unexpected(done.error());
    // The status was taken before the names were read: a change between the two leaves the folder
    // with times other than these, and the next walk reads it again. A folder changed within the
    // settling time (one the user is editing in) is read on every walk.
    if (listings_ != nullptr && status.modified_ns < settled_before_ && status.changed_ns < settled_before_) {
      remember(status, read);
    }
    return read;
  }

  // What this walk read or recalled takes the place of what the walk before kept: folders no longer
  // in the project, or changed since, are dropped.
  void keep() {
    if (listings_ == nullptr) return drop();
    std::lock_guard lock(mutex_);
    listings_->replace(std::make_shared<const FolderListings::Kept>(std::move(found_)));
  }

  // Nothing is kept for the next walk: after a failed walk, which may have failed on names recalled
  // under a status that another folder now has, the next one reads every folder again.
  void drop() {
    if (dropped_ != nullptr) dropped_->replace(std::make_shared<const FolderListings::Kept>());
  }

 private:
  void remember(const FolderStatus& status, std::shared_ptr<const FolderNames> names) {
    if (listings_ == nullptr) return;
    std::lock_guard lock(mutex_);
    found_.insert_or_assign(status, std::move(names));
  }

  FolderListings* listings_;  // null when nothing is recalled or kept
  FolderListings* dropped_;   // the walk's listings, emptied when nothing is kept
  std::shared_ptr<const FolderListings::Kept> before_;
  std::int64_t settled_before_;
  std::mutex mutex_;
  FolderListings::Kept found_;
};

constexpr std::string_view kVenvMarker = "pyvenv.cfg";

// Whether the open folder holds `name` as an entry of the given type (S_IFREG, S_IFDIR), the entry
// itself and not what a link leads to.
bool holds_entry(int dirfd, const char* name, mode_t type) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type;
}

// A Python environment below the root holds an interpreter and installed packages, never the
// project's own files: the walk passes over it as it passes over node_modules. A virtual environment
// is a folder that holds "pyvenv.cfg", a conda environment one that holds the folder "conda-meta",
// whatever the folder's name ("venv", "env", ".venv", "envs/py311"). `names` are the folder's, in
// byte order.
bool is_python_environment(int dirfd, const FolderNames& names) {
  constexpr std::string_view kCondaMarker = "conda-meta";
  const auto holds = [&](std::string_view marker) {
    return std::binary_search(names.names.begin(), names.names.end(), marker);
  };
  return (holds(kVenvMarker) && holds_entry(dirfd, kVenvMarker.data(), S_IFREG)) ||
         (holds(kCondaMarker) && holds_entry(dirfd, kCondaMarker.data(), S_IFDIR));
}

// A virtual environment made in the project's own root ("python3 -m venv ."): its interpreter and
// packages sit in the root's "bin", "lib", "lib64" (a link on most systems) and "include", beside the
// project's files, which stay. Those four entries are passed over when the root holds "pyvenv.cfg";
// the file itself stays, as any small text file of the root does.
bool is_root_environment_entry(int rootfd, std::string_view name) {
  if (name != "bin" && name != "lib" && name != "lib64" && name != "include") return false;
  return holds_entry(rootfd, kVenvMarker.data(), S_IFREG);
}

// The path of a folder of the walk (`prefix` relative to the root), as a message shows it.
std::string folder_path(std::string_view root, std::string_view prefix) {
  std::string path(root);
  if (!prefix.empty()) {
    if (path.empty() || path.back() != '/') path += '/';
    path += prefix;
  }
  return path;
}

}  // namespace

ScanCache::FileKey file_key_of(const struct stat& st) {
  return ScanCache::FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size), timespec_ns(st.st_mtim),
                            timespec_ns(st.st_ctim)};
}

namespace {

// The entries of one folder (or of a run of its names) that the walk keeps, told to `sink` in byte order of
// their names:
//   sink.full()                      true stops the folder (the file-count limit), asked before each entry
//   sink.file(name, st)              a regular file
//   sink.skipped(entry)              an entry left out (a link, or one the project cannot hold),
//                                    with what the skipped list shows of it and why
//   sink.platform()                  an unportable name that could not be described
//   sink.folder(name, fd, status)    a sub-folder, opened and checked, with its status as the open
//                                    descriptor reports it; returns false to stop here
// Names are views the caller keeps for as long as it uses them.
template <typename Sink>
std::expected<void, std::string> keep_entries(platform::fs::Syscalls& sys, std::uint64_t root_device,
                                              std::string_view root, int dirfd, std::string_view prefix,
                                              std::span<const std::string_view> names, Sink& sink) {
  for (const std::string_view name : names) {
    if (sink.full()) return {};
    if (is_excluded_name(name) && name != ".gitignore") continue;
    if (prefix.empty() && is_root_environment_entry(dirfd, name)) continue;
    // A name with a character that is not seen (a variation selector, a zero-width joiner, a soft
    // hyphen) is refused by every checked read, as a diff could not show it: it is left out and
    // counted like a name the project cannot hold, so that it never makes the whole scan fail.
    if (is_unportable_name(name) || has_invisible_character(name)) {
      struct stat st {};
      if (::fstatat(dirfd, name.data(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0) {
        sink.skipped(skipped_stat(prefix, name, st, SkipReason::kName));
      } else {
        sink.platform();
      }
      continue;
    }
    auto entry = stat_entry(sys, dirfd, name.data());
    if (!entry) return fail(kMsgStatFailed);
    const struct stat& st = entry->st;
    if (S_ISLNK(st.st_mode)) {
      sink.skipped(skipped_stat(prefix, name, st, SkipReason::kLink));
      continue;
    }
    if (S_ISDIR(st.st_mode) && name == ".gitignore") continue;
    if (entry->mount_root || static_cast<std::uint64_t>(st.st_dev) != root_device) {
      // A mount inside the project (network, FUSE, bind; of a folder or of a single file): checked
      // access refuses it, so it is skipped like a name the project cannot hold, never walked or read.
      sink.skipped(skipped_stat(prefix, name, st, SkipReason::kMount));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(dirfd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        const int error = errno;
        if (error != EACCES && error != EPERM) return fail(kScanChangedDuringScan);
        std::string child_prefix(prefix);
        if (!child_prefix.empty()) child_prefix += '/';
        child_prefix += name;
        return std::unexpected(listing_failure(folder_path(root, child_prefix), error));
      }
      struct stat opened {};
      if (sys.stat_fd(child.get(), &opened) != 0) return fail(kMsgStatFailed);
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return fail(kScanChangedDuringScan);
      const bool go_on = KOVRA_TRY(sink.folder(name, std::move(child), status_of(opened)));
      if (!go_on) return {};
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      // FIFOs, sockets and devices: no project content, and opening one could block.
      sink.skipped(skipped_stat(prefix, name, st, SkipReason::kNotRegular));
      continue;
    }
    if (st.st_mtim.tv_sec < 0) return fail(kMsgBadModifiedTime);
    sink.file(name, st);
  }
  return {};
}

// The walk on the calling thread, depth first.
class Walker {
 public:
  Walker(ProjectWalk& walk, std::string_view root, platform::fs::Syscalls& sys, FolderReader& reader)
      : walk_(walk), root_(root), sys_(sys), reader_(reader), records_(kRecordBytes) {}

  std::expected<void, std::string> folder(int dirfd, const FolderStatus& status, std::string_view prefix,
                                          std::size_t depth);

 private:
  ProjectWalk& walk_;
  std::string_view root_;
  platform::fs::Syscalls& sys_;
  FolderReader& reader_;
  std::vector<char> records_;  // reused for every folder
};

std::expected<void, std::string> Walker::folder(int dirfd, const FolderStatus& status,
                                                std::string_view prefix, std::size_t depth) {
  if (depth > kWalkMaxDepth || walk_.files.size() >= kListingMaxFiles) {
    walk_.limited = true;
    return {};
  }
  struct Sink {
    Walker& walker;
    std::string_view prefix;
    std::size_t depth;
    std::string child_prefix;

    bool full() {
      if (walker.walk_.files.size() < kListingMaxFiles) return false;
      walker.walk_.limited = true;
      return true;
    }
    void skipped(SkippedEntry entry) {
      walker.walk_.skipped_platform += is_platform_skip(entry.reason) ? 1 : 0;
      walker.walk_.skipped.push_back(std::move(entry));
    }
    void platform() { ++walker.walk_.skipped_platform; }
    std::expected<bool, std::string> folder(std::string_view name, UniqueFd child,
                                            const FolderStatus& status) {
      child_prefix.assign(prefix);
      if (!child_prefix.empty()) child_prefix += '/';
      child_prefix += name;
      KOVRA_TRY_VOID(walker.folder(child.get(), status, child_prefix, depth + 1));
      return !walker.walk_.limited;
    }
    void file(std::string_view name, const struct stat& st) {
      ProjectWalk& walk = walker.walk_;
      ListedFile file;
      file.path_start = static_cast<std::uint32_t>(walk.paths.size());
      if (!prefix.empty()) {
        walk.paths += prefix;
        walk.paths += '/';
      }
      walk.paths += name;
      file.path_size = static_cast<std::uint32_t>(walk.paths.size() - file.path_start);
      file.bytes = static_cast<std::uint64_t>(st.st_size);
      file.modified = st.st_mtim;
      file.key = file_key_of(st);
      walk.files.push_back(file);
    }
  } sink{*this, prefix, depth, {}};
  // Held while its entries are looked at: the names are views into its text.
  const auto listed = reader_.names(dirfd, status, records_);
  if (!listed) return std::unexpected(listing_failure(folder_path(root_, prefix), listed.error()));
  if (!prefix.empty() && is_python_environment(dirfd, **listed)) return {};
  return keep_entries(sys_, walk_.root_device, root_, dirfd, prefix, (*listed)->names, sink);
}

// ---- The walk spread over threads ----
//
// A rescan of an unchanged project costs little more than its system calls (a directory read, an
// open and a status per folder, a statx per entry), which one thread makes one after another. The
// spread walk reads folders, and runs of the names of a large folder, on several threads at once,
// each into its own part; the parts are then put together in the order the walk above visits them.
// Anything that walk would stop at (a limit, a failure, a folder that changed) makes the spread
// walk give up, and the walk above runs instead, so the result is always the same.

// Names of one folder read by one thread at a time.
constexpr std::size_t kNamesPerPart = 64;
// Folders waiting with their descriptor open; past this, a thread reads a sub-folder at once.
constexpr std::size_t kMaxWaitingFolders = 256;

// One folder, or one run of a large folder's names, as read.
struct WalkPart {
  struct File {
    std::string_view name;
    std::uint64_t bytes = 0;
    timespec modified{};
    ScanCache::FileKey key;
  };
  enum class Kind : std::uint8_t { kFile, kSkipped, kFolder };
  struct Item {
    Kind kind;
    std::size_t index;  // into files, skipped, or the walk's parts
  };

  std::string prefix;
  std::size_t depth = 0;
  std::shared_ptr<UniqueFd> fd;
  FolderStatus status;                        // of the folder, as its descriptor reported it
  std::shared_ptr<const FolderNames> listed;  // null until the folder's names are read
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;  // the part with the folder's next run of names; 0 for none

  std::vector<Item> items;
  std::vector<File> files;
  std::vector<SkippedEntry> skipped;
  std::uint64_t skipped_platform = 0;
};

// Made with std::make_shared: a helper holds the walk until it has started and found nothing left
// to do, which on a busy machine (or in a process whose pool has yet to make its threads) can be
// after the walk has ended.
class SpreadWalk : public std::enable_shared_from_this<SpreadWalk> {
 public:
  SpreadWalk(std::uint64_t root_device, FolderReader& reader, platform::fs::Syscalls& sys)
      : root_device_(root_device), reader_(reader), sys_(sys) {}

  // Reads every folder below `rootfd` (whose status is `root`) on the calling thread and `helpers`
  // pool threads; nullopt when the serial walk must decide.
  std::optional<ProjectWalk> run(int rootfd, const FolderStatus& root, std::size_t helpers);

 private:
  // Reads waiting parts until none waits and none is being read. The calling thread of run() also
  // waits, after giving up, until no part is being read; a helper returns at once.
  void work(bool caller);
  void read_part(std::size_t index, std::vector<char>& records);
  // Queues a part, or reads it at once when too many wait; `index` is where it is kept.
  void add(WalkPart part, std::size_t& index, std::vector<char>& records);
  // Posts the helpers to the pool, once: when the first folder waits.
  void post_helpers();
  void give_up();
  void put_together(std::size_t index, ProjectWalk& walk) const;

  std::uint64_t root_device_;
  FolderReader& reader_;
  platform::fs::Syscalls& sys_;  // shared by every thread of the walk
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WalkPart> parts_;  // never shrinks: references to its elements stay valid
  std::vector<std::size_t> waiting_;
  std::size_t reading_ = 0;
  std::atomic<bool> gave_up_{false};
  std::atomic<std::size_t> files_{0};
  std::size_t helpers_ = 0;
  std::atomic<bool> helpers_posted_{false};
};

void SpreadWalk::give_up() {
  gave_up_.store(true);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

void SpreadWalk::add(WalkPart part, std::size_t& index, std::vector<char>& records) {
  std::unique_lock lock(mutex_);
  index = parts_.size();
  parts_.push_back(std::move(part));
  if (waiting_.size() < kMaxWaitingFolders) {
    waiting_.push_back(index);
    changed_.notify_one();
    lock.unlock();
    post_helpers();
    return;
  }
  ++reading_;
  lock.unlock();
  read_part(index, records);
  lock.lock();
  --reading_;
}

void SpreadWalk::post_helpers() {
  if (helpers_posted_.exchange(true)) return;
  // The helpers are not waited for: once no part waits and none is being read, the walk is done,
  // and a helper that starts only then finds nothing to do. Waiting for each to start cost the
  // first scan of a process more than the walk itself on a busy machine.
  for (std::size_t h = 0; h < helpers_; ++h) {
    core::task_pool().post([walk = shared_from_this()] {
      try {
        walk->work(false);
      } catch (...) {
        // Out of memory: the serial walk runs instead, and meets or tells the same.
        walk->give_up();
      }
    });
  }
}

void SpreadWalk::read_part(std::size_t index, std::vector<char>& records) {
  if (gave_up_.load()) return;
  WalkPart* part = nullptr;
  {
    std::lock_guard lock(mutex_);
    part = &parts_[index];
  }
  if (!part->listed) {
    if (part->depth > kWalkMaxDepth) return give_up();
    auto listed = reader_.names(part->fd->get(), part->status, records);
    if (!listed) return give_up();
    part->listed = std::move(*listed);
    const bool passed_over = !part->prefix.empty() && is_python_environment(part->fd->get(), *part->listed);
    part->end = passed_over ? 0 : part->listed->names.size();
    // The rest of a large folder's names go to other threads, each run a part of its own.
    WalkPart* last = part;
    for (std::size_t begin = kNamesPerPart; begin < part->end; begin += kNamesPerPart) {
      WalkPart run;
      run.prefix = part->prefix;
      run.depth = part->depth;
      run.fd = part->fd;
      run.status = part->status;
      run.listed = part->listed;
      run.begin = begin;
      run.end = std::min(part->end, begin + kNamesPerPart);
      std::size_t run_index = 0;
      add(std::move(run), run_index, records);
      {
        std::lock_guard lock(mutex_);
        last->next = run_index;
        last = &parts_[run_index];
      }
    }
    part->end = std::min(part->end, kNamesPerPart);
  }
  struct Sink {
    SpreadWalk& walk;
    WalkPart& part;
    std::vector<char>& records;

    bool full() const { return walk.gave_up_.load(); }
    void skipped(SkippedEntry entry) {
      part.skipped_platform += is_platform_skip(entry.reason) ? 1 : 0;
      part.items.push_back({WalkPart::Kind::kSkipped, part.skipped.size()});
      part.skipped.push_back(std::move(entry));
    }
    void platform() { ++part.skipped_platform; }
    std::expected<bool, std::string> folder(std::string_view name, UniqueFd child,
                                            const FolderStatus& status) {
      WalkPart sub;
      sub.status = status;
      sub.prefix = part.prefix;
      if (!sub.prefix.empty()) sub.prefix += '/';
      sub.prefix += name;
      sub.depth = part.depth + 1;
      sub.fd = std::make_shared<UniqueFd>(std::move(child));
      std::size_t index = 0;
      walk.add(std::move(sub), index, records);
      part.items.push_back({WalkPart::Kind::kFolder, index});
      return true;
    }
    void file(std::string_view name, const struct stat& st) {
      // The serial walk stops at the file-count limit, and that stop it must make itself.
      if (walk.files_.fetch_add(1) + 1 >= kListingMaxFiles) walk.give_up();
      part.items.push_back({WalkPart::Kind::kFile, part.files.size()});
      part.files.push_back({name, static_cast<std::uint64_t>(st.st_size), st.st_mtim, file_key_of(st)});
    }
  } sink{*this, *part, records};
  const std::span<const std::string_view> names(part->listed->names);
  // Its messages are not kept: on any failure the serial walk runs and tells it.
  auto kept = keep_entries(sys_, root_device_, "", part->fd->get(), part->prefix,
                           names.subspan(part->begin, part->end - part->begin), sink);
  if (!kept) give_up();
  // The last run of a folder closes it: a project of many folders holds few descriptors at a time.
  part->fd.reset();
}

void SpreadWalk::work(bool caller) {
  std::vector<char> records;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!gave_up_.load() && !waiting_.empty()) {
      const std::size_t index = waiting_.back();
      waiting_.pop_back();
      ++reading_;
      lock.unlock();
      if (records.empty()) records.resize(kRecordBytes);
      read_part(index, records);
      lock.lock();
      --reading_;
      if (reading_ == 0 && (waiting_.empty() || gave_up_.load())) changed_.notify_all();
      continue;
    }
    if (reading_ == 0 || (!caller && gave_up_.load())) return;
    changed_.wait(lock);
  }
}

void SpreadWalk::put_together(std::size_t index, ProjectWalk& walk) const {
  for (const WalkPart* part = &parts_[index];; part = &parts_[part->next]) {
    walk.skipped_platform += part->skipped_platform;
    for (const WalkPart::Item& item : part->items) {
      if (item.kind == WalkPart::Kind::kFolder) {
        put_together(item.index, walk);
      } else if (item.kind == WalkPart::Kind::kSkipped) {
        walk.skipped.push_back(part->skipped[item.index]);
      } else {
        const WalkPart::File& found = part->files[item.index];
        ListedFile file;
        file.path_start = static_cast<std::uint32_t>(walk.paths.size());
        if (!part->prefix.empty()) {
          walk.paths += part->prefix;
          walk.paths += '/';
        }
        walk.paths += found.name;
        file.path_size = static_cast<std::uint32_t>(walk.paths.size() - file.path_start);
        file.bytes = found.bytes;
        file.modified = found.modified;
        file.key = found.key;
        walk.files.push_back(file);
      }
    }
    if (part->next == 0) return;
  }
}

std::optional<ProjectWalk> SpreadWalk::run(int rootfd, const FolderStatus& root_status, std::size_t helpers) {
  // Its own descriptor of the root: the serial walk, if it must run, reads the caller's from the
  // start.
  UniqueFd root(::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  WalkPart first;
  first.fd = std::make_shared<UniqueFd>(std::move(root));
  first.status = root_status;
  parts_.push_back(std::move(first));
  // The root is read here first, and the helpers are posted once a folder in it waits: a project
  // whose files all sit in a small root needs no helper, and in a root of many folders the helpers
  // start on the first while this thread goes on through the root.
  helpers_ = helpers;
  std::vector<char> records(kRecordBytes);
  {
    // Counted as a part being read: a helper that starts meanwhile waits for what the root queues.
    std::lock_guard lock(mutex_);
    ++reading_;
  }
  read_part(0, records);
  {
    std::lock_guard lock(mutex_);
    --reading_;
    if (reading_ == 0) changed_.notify_all();
  }
  work(true);
  std::lock_guard lock(mutex_);
  std::optional<ProjectWalk> walk;
  if (!gave_up_.load()) {
    walk.emplace();
    walk->root_device = root_device_;
    walk->files.reserve(files_.load());
    put_together(0, *walk);
  }
  // The folders left open by a walk that gave up are closed now, not when the last helper ends.
  parts_.clear();
  return walk;
}

}  // namespace

std::string listing_failure(std::string_view folder, int error) {
  std::string message(kScanListFailed);
  message += " · ";
  // A folder below the root may have a name that is not UTF-8; the message must stay text.
  message += core::is_valid_utf8(folder) ? std::string(folder) : core::utf8_decode_lossy(folder);
  message += " · ";
  message += error == EACCES || error == EPERM ? "ไม่มีสิทธิ์อ่านโฟลเดอร์นี้" : std::strerror(error);
  return message;
}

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

namespace {

// Each folder's names are in byte order, which puts the paths in byte order too, except where a
// folder's name is a prefix of a sibling's name and the sibling's next byte sorts before "/".
void sort_by_path(ProjectWalk& walk) {
  const auto by_path = [&walk](const ListedFile& a, const ListedFile& b) {
    return walk.path(a) < walk.path(b);
  };
  if (!std::is_sorted(walk.files.begin(), walk.files.end(), by_path)) {
    std::sort(walk.files.begin(), walk.files.end(), by_path);
  }
}

std::expected<ProjectWalk, std::string> walk_serial(int rootfd, const struct stat& root,
                                                    std::string_view root_path, platform::fs::Syscalls& sys,
                                                    FolderReader& reader) {
  ProjectWalk walk;
  walk.root_device = static_cast<std::uint64_t>(root.st_dev);
  Walker walker(walk, root_path, sys, reader);
  KOVRA_TRY_VOID(walker.folder(rootfd, status_of(root), "", 0));
  return walk;
}

// The walk on up to `threads` threads, whose listings keep what it read, or nothing when it fails.
std::expected<ProjectWalk, std::string> walk_keeping(int rootfd, std::string_view root_path,
                                                     platform::fs::Syscalls& sys, std::size_t threads,
                                                     FolderListings* listings) {
  struct stat root {};
  const bool times_kept = platform::fs::keeps_change_times(sys, rootfd);
  FolderReader reader(listings, times_kept);
  if (sys.stat_fd(rootfd, &root) != 0) {
    reader.drop();
    return fail(kMsgStatFailed);
  }
  std::optional<ProjectWalk> walk;
  if (threads > 1)
    walk = std::make_shared<SpreadWalk>(static_cast<std::uint64_t>(root.st_dev), reader, sys)
               ->run(rootfd, status_of(root), threads - 1);
  if (!walk) {
    auto serial = walk_serial(rootfd, root, root_path, sys, reader);
    if (!serial) {
      reader.drop();
      return std::unexpected(std::move(serial).error());
    }
    walk = std::move(*serial);
  }
  sort_by_path(*walk);
  walk->times_kept = times_kept;
  reader.keep();
  return std::move(*walk);
}

}  // namespace

bool holds_python_environment(int dirfd) {
  return holds_entry(dirfd, kVenvMarker.data(), S_IFREG) || holds_entry(dirfd, "conda-meta", S_IFDIR);
}

bool in_python_environment(int rootfd, std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  if (is_root_environment_entry(rootfd, first)) return true;
  for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::string folder(path.substr(0, end));
    UniqueFd fd(platform::fs::real_syscalls().open_at(
        rootfd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, platform::fs::kResolveStrict));
    // A folder on the way that is a link or cannot be opened: the walk never went below it either.
    if (!fd) return false;
    if (holds_python_environment(fd.get())) return true;
    if (end == std::string_view::npos) return false;
  }
}

std::int64_t settled_before_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return timespec_ns(now) - kSettleNs;
}

std::expected<ProjectWalk, std::string> walk_project(int rootfd, std::string_view root_path,
                                                     platform::fs::Syscalls& sys, FolderListings* listings) {
  return walk_keeping(rootfd, root_path, sys, 1, listings);
}

std::expected<ProjectWalk, std::string> walk_project_spread(int rootfd, std::string_view root_path,
                                                            std::size_t threads, FolderListings* listings,
                                                            platform::fs::Syscalls& sys) {
  return walk_keeping(rootfd, root_path, sys, threads, listings);
}

}  // namespace kovra::runtime
