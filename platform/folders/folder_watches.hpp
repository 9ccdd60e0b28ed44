// Folders, and files with more than one name, watched for changes with inotify, so that what was read
// of them under a watch may be believed until the kernel reports a change: an entry added, removed or
// renamed, an owner, mode or ACL changed (IN_ATTRIB). A memory believes a part only while it is
// watched; where no watch can be had it reads the part afresh every time. No watch can be had:
//   * without an inotify instance (the user's instances all in use, or none allowed): one is asked for
//     again at every take(), so the memory comes back when an instance does;
//   * past the budget (watches are counted per user and shared with every program the user runs);
//   * on a file system whose changes the kernel does not report to watches (FUSE, network file
//     systems, and any other not on the list of local file systems), where another machine or a daemon
//     beneath can change what the watch never sees;
//   * for a file whose other names lie elsewhere, except by a watch of its own (a change through another
//     name is reported only to the watches of that name's folder and of the file itself).
// Nothing may be believed after the queue overflowed, after the mount table changed (a mount placed
// over a watched folder hides it without an event), or in a forked copy of the process that made the
// watches (the instance is shared with it): take() says so, and the watches of a forked copy are
// dropped. One per memory, used under its owner's lock. Blocking.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra::platform::folders {

// One change the kernel reported: the watch it came from, what changed (inotify's mask), and the
// entry of the watched folder it names ("" for the watched folder or file itself).
struct WatchEvent {
  int watch = -1;
  std::uint32_t mask = 0;
  std::string name;
  bool gone = false;  // the watch itself is gone (its entry removed, or its file system unmounted)
};

// True when the kernel reports to a watch every change of a file system of this type (statfs's
// f_type): the local file systems whose changes all pass through this kernel.
bool reports_every_change(long file_system_type);

// The budget of watches for one memory: a part of the user's limit (fs.inotify.max_user_watches), as
// the user's other programs (editors watching whole projects) need theirs, and at most `most`.
std::size_t watch_budget(std::size_t share, std::size_t most);

class FolderWatches {
 public:
  explicit FolderWatches(std::size_t budget);
  ~FolderWatches();
  FolderWatches(const FolderWatches&) = delete;
  FolderWatches& operator=(const FolderWatches&) = delete;

  // What was reported since the last call; its owner calls it before each use, which is also where a
  // forked copy of the process is found out. `all`: nothing read before may be believed (the instance
  // is new, the queue overflowed, the mount table changed, or this is a forked copy). `renewed`: every
  // watch handed out before is void (a forked copy, or a first instance).
  struct Report {
    bool all = false;
    bool renewed = false;
    std::vector<WatchEvent> events;
  };
  Report take();

  // Watches the folder open as `fd` (on the device `dev`); -1 when no watch can be had. A folder
  // watched twice gets the same watch; each watch() is matched by one drop().
  int watch_folder(int fd, dev_t dev);

  // Watches the folder (`folder`) or the file at `path` (an absolute path, its last link not followed),
  // on the device `dev`; -1 when no watch can be had.
  int watch_path(const std::string& path, bool folder, dev_t dev);

  // True when changes of what lies on the device `dev` (where `path` lies, or the entry open as `fd`
  // when it is not -1) are reported to watches.
  bool reports_changes(dev_t dev, const std::string& path, int fd = -1);

  // For an owner that places watches from several threads: places the watch of the folder open as
  // `fd` (the system call alone, safe beside other calls of it and of nothing else), then, under the
  // owner's lock, note() counts it in (false, and the watch removed, past the budget) or drop()s it.
  // The file system is not judged here: reports_changes() does, once the folder's device is read.
  int place_folder(int fd) const;
  // The same for the file `name` of the folder open as `folder`, watched by itself (its changes through
  // any of its names are reported).
  int place_file(int folder, const char* name) const;
  bool note(int watch);

  // One user of the watch no longer needs it; the last one removes it.
  void drop(int watch);

  // True when there is an instance (what was read may be remembered under watches at all).
  bool watching() const { return instance_ >= 0; }

 private:
  int add(const std::string& path, std::uint32_t mask);
  bool reported(dev_t dev, int fd, const std::string& path);
  void reset();

  std::size_t budget_;
  pid_t owner_ = -1;  // the process whose instance this is
  int instance_ = -1;
  int mounts_ = -1;  // /proc/self/mountinfo, polled for a change of the mount table
  std::unordered_map<int, std::size_t> users_;  // watch -> how many records rest on it
  std::unordered_map<dev_t, bool> devices_;     // device -> reports_every_change, since the last mount change
};

}  // namespace kovra::platform::folders
