#include "platform/folders/folder_watches.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace kovra::platform::folders {
namespace {

// What a folder's watch reports: what can change what is read of the folder or of an entry in it.
// Writes to a file's content are not among them: who may change a file is what is read of it.
constexpr std::uint32_t kFolderEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What a file's own watch reports: its owner, mode or ACL changed through any of its names.
constexpr std::uint32_t kFileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// The watches' limit when the kernel does not tell it: the kernel's own default of old.
constexpr std::size_t kDefaultUserWatches = 8192;

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool reports_every_change(long file_system_type) {
  // The local file systems (linux/magic.h), read-only ones among them: every change of what they hold
  // is made through this kernel, which reports it to the watches. FUSE (0x65735546), NFS, SMB, 9p,
  // virtiofs, Ceph and the cluster file systems are not here: a change made beneath a FUSE daemon, on
  // the server or on another machine is never reported.
  switch (static_cast<unsigned long>(file_system_type) & 0xFFFFFFFFUL) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0xF2F52010UL:  // f2fs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0x794C7630UL:  // overlayfs
    case 0x2FC12FC1UL:  // zfs
    case 0xCA451A4EUL:  // bcachefs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
    case 0x3434UL:      // nilfs2
    case 0x4D44UL:      // vfat
    case 0x2011BAB0UL:  // exfat
    case 0x7366746EUL:  // ntfs3
    case 0x73717368UL:  // squashfs
    case 0xE0F5E1E2UL:  // erofs
    case 0x9660UL:      // iso9660
      return true;
    default:
      return false;
  }
}

std::size_t watch_budget(std::size_t share, std::size_t most) {
  std::size_t limit = kDefaultUserWatches;
  std::ifstream file("/proc/sys/fs/inotify/max_user_watches");
  if (long long read = 0; file >> read && read > 0) limit = static_cast<std::size_t>(read);
  return std::min(limit / std::max<std::size_t>(share, 1), most);
}

FolderWatches::FolderWatches(std::size_t budget) : budget_(budget) {}

FolderWatches::~FolderWatches() {
  // A forked copy closes only its own copy of the descriptors.
  if (instance_ >= 0) ::close(instance_);
  if (mounts_ >= 0) ::close(mounts_);
}

void FolderWatches::reset() {
  if (instance_ >= 0) ::close(instance_);
  if (mounts_ >= 0) ::close(mounts_);
  instance_ = -1;
  mounts_ = -1;
  users_.clear();
  devices_.clear();
}

FolderWatches::Report FolderWatches::take() {
  Report report;
  if (owner_ != ::getpid()) {
    // Made by the process this one was forked from (or never made): that process reads the events of
    // the shared instance, so this copy starts over with an instance of its own.
    reset();
    owner_ = ::getpid();
    report.all = true;
    report.renewed = true;
  }
  if (instance_ < 0) {
    report.all = true;
    report.renewed = true;
    instance_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (instance_ < 0) return report;  // asked for again at the next call
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return report;
  }
  // A mount placed over a watched folder (or taken away) hides what was watched without an event; the
  // mount table's file reports each change of the table once to each poll.
  if (mounts_ < 0) {
    report.all = true;
  } else {
    pollfd changed{mounts_, POLLPRI, 0};
    if (::poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) {
      report.all = true;
      devices_.clear();
    }
  }
  alignas(inotify_event) char block[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(instance_, block, sizeof block);
    if (got <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(block + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        report.all = true;
        continue;
      }
      // The watch is gone (its folder or file removed, or its file system unmounted).
      if ((event->mask & IN_IGNORED) != 0) users_.erase(event->wd);
      report.events.push_back(WatchEvent{event->wd, event->mask, event->len > 0 ? event->name : "",
                                         (event->mask & IN_IGNORED) != 0});
    }
  }
  return report;
}

bool FolderWatches::reported(dev_t dev, int fd, const std::string& path) {
  if (auto at = devices_.find(dev); at != devices_.end()) return at->second;
  struct statfs fs {};
  const int read = fd >= 0 ? ::fstatfs(fd, &fs) : ::statfs(path.c_str(), &fs);
  const bool reports = read == 0 && reports_every_change(static_cast<long>(fs.f_type));
  devices_.emplace(dev, reports);
  return reports;
}

int FolderWatches::add(const std::string& path, std::uint32_t mask) {
  if (instance_ < 0) return -1;
  if (users_.size() >= budget_) return -1;
  const int watch = ::inotify_add_watch(instance_, path.c_str(), mask);
  if (watch < 0) return -1;  // the user's watches all in use (ENOSPC), or the entry gone meanwhile
  ++users_[watch];
  return watch;
}

int FolderWatches::watch_folder(int fd, dev_t dev) {
  if (instance_ < 0 || !reported(dev, fd, {})) return -1;
  return add(descriptor_path(fd), kFolderEvents);
}

int FolderWatches::watch_path(const std::string& path, bool folder, dev_t dev) {
  if (instance_ < 0 || !reported(dev, -1, path)) return -1;
  return add(path, folder ? kFolderEvents | IN_DONT_FOLLOW : kFileEvents);
}

bool FolderWatches::reports_changes(dev_t dev, const std::string& path, int fd) {
  return reported(dev, fd, path);
}

int FolderWatches::place_folder(int fd) const {
  if (instance_ < 0) return -1;
  return ::inotify_add_watch(instance_, descriptor_path(fd).c_str(), kFolderEvents);
}

int FolderWatches::place_file(int folder, const char* name) const {
  if (instance_ < 0) return -1;
  return ::inotify_add_watch(instance_, (descriptor_path(folder) + "/" + name).c_str(), kFileEvents);
}

bool FolderWatches::note(int watch) {
  if (watch < 0) return false;
  if (auto at = users_.find(watch); at != users_.end()) {
    ++at->second;
    return true;
  }
  if (users_.size() >= budget_) {
    ::inotify_rm_watch(instance_, watch);
    return false;
  }
  users_.emplace(watch, 1);
  return true;
}

void FolderWatches::drop(int watch) {
  auto at = users_.find(watch);
  if (at == users_.end()) return;
  if (--at->second > 0) return;
  if (instance_ >= 0) ::inotify_rm_watch(instance_, watch);
  users_.erase(at);
}

}  // namespace kovra::platform::folders
