/*
 * Keeps the in-memory records of a walked folder tree in step with the file system through inotify
 * watches. Records form a tree with parent pointers, from which paths are built and folders opened
 * relative to the root. When a record or file gets a watch, its number is entered in a table of
 * watchers; take() later turns each event back into the records behind that number and marks them,
 * with their ancestors, for the next walk. The table holds plain pointers to trees and records, so
 * a record's watches must be forgotten before it is destroyed.
 */
#include "runtime/process/tree_records.hpp"

#include <fcntl.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::runtime::process::tree {
namespace {

namespace folders = platform::folders;

// The tree's share of the user's watches, and at most this many: a project of some thousands of
// folders, the installs around it and the trees its links lead to.
constexpr std::size_t kShareOfUserWatches = 4;
constexpr std::size_t kMostWatches = 65536;
// How much of a path one open resolves: well under the system's limit for one path.
constexpr std::size_t kNamesPerOpen = 3000;

// Events that change which entries a folder holds: it is listed again.
constexpr std::uint32_t kEntriesChanged = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

FolderRecord::~FolderRecord() {
  // The records below are moved out before each one goes, so no destructor runs inside another.
  std::vector<std::unique_ptr<FolderRecord>> doomed;
  const auto take_below = [&doomed](FolderRecord& record) {
    for (Node& node : record.entries)
      if (node.folder) doomed.push_back(std::move(node.folder));
  };
  take_below(*this);
  while (!doomed.empty()) {
    std::unique_ptr<FolderRecord> next = std::move(doomed.back());
    doomed.pop_back();
    // With its folders moved out, next finds nothing to take when its own destructor runs at the
    // end of this pass, so the stack stays flat however deep the tree is.
    take_below(*next);
  }
}

// A binary search, so entries must stay sorted by name in byte order. The pointer leads into
// entries and is good only until that list changes.
Node* FolderRecord::find(std::string_view entry) {
  auto at = std::lower_bound(entries.begin(), entries.end(), entry,
                             [](const Node& node, std::string_view n) { return node.name < n; });
  return at != entries.end() && at->name == entry ? &*at : nullptr;
}

// Climbs only to the first record already marked, which relies on a marked record having all its
// ancestors marked. Whoever clears dirty_below must keep that so, or a change further down is
// never reached.
void mark_for_walk(FolderRecord& record) {
  for (FolderRecord* at = &record; at != nullptr && !at->dirty_below; at = at->parent) at->dirty_below = true;
}

void for_each_record(FolderRecord& top, const std::function<void(FolderRecord&)>& visit) {
  std::vector<FolderRecord*> waiting{&top};
  while (!waiting.empty()) {
    FolderRecord* record = waiting.back();
    waiting.pop_back();
    visit(*record);
    for (Node& node : record->entries)
      if (node.folder) waiting.push_back(node.folder.get());
  }
}

void append_name(std::string& path, std::string_view name) {
  if (!path.empty()) path += '/';
  path += name;
}

// The top record, the one without a parent, adds no name: it gives "" itself, and a record c in
// its folder b gives "b/c".
std::string relative_path(const FolderRecord& record) {
  std::vector<const std::string*> names;
  for (const FolderRecord* at = &record; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

// Returns a descriptor the caller owns, or the negated errno. A long path is opened in stretches,
// each from the folder reached before: with names of 200 bytes, 14 make 2813 bytes and a 15th
// would make 3014, so it waits for the next open.
int open_below(int root, const FolderRecord& record, int flags) {
  std::vector<const std::string*> names;
  for (const FolderRecord* at = &record; at->parent != nullptr; at = at->parent) names.push_back(&at->name);
  std::reverse(names.begin(), names.end());
  platform::fs::UniqueFd held;
  int from = root;
  std::size_t next = 0;
  do {
    std::string part;
    while (next < names.size() && (part.empty() || part.size() + 1 + names[next]->size() <= kNamesPerOpen)) {
      if (!part.empty()) part += '/';
      part += *names[next++];
    }
    // Only the top record has no names; the loop still runs once, so the caller gets a new
    // descriptor rather than root itself.
    if (part.empty()) part = ".";
    const bool last = next == names.size();
    const int open_flags = (last ? flags : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    int fd = platform::fs::real_syscalls().open_at(from, part.c_str(), open_flags, 0,
                                                   platform::fs::kResolveNoLinks);
    if (fd < 0 && errno == ENOSYS) fd = ::openat(from, part.c_str(), open_flags | O_NOFOLLOW);
    if (fd < 0) return -errno;
    // The previous stretch's folder is closed only here, after the open that started from it.
    held.reset(fd);
    from = fd;
  } while (next < names.size());
  return held.release();
}

TreeWatches::TreeWatches(std::optional<std::size_t> budget)
    : watches_(budget ? *budget : folders::watch_budget(kShareOfUserWatches, kMostWatches)) {}

void TreeWatches::take(const std::vector<std::unique_ptr<TreeRecord>>& trees) {
  const std::lock_guard hold(lock_);
  folders::FolderWatches::Report report = watches_.take();
  if (report.renewed) {
    // The watches handed out before went with their instance.
    watchers_.clear();
    for (const auto& tree : trees) {
      for_each_record(*tree->root, [](FolderRecord& record) {
        record.watch = -1;
        record.watched_listing = false;
        for (Node& node : record.entries) node.watch = -1;
      });
    }
  }
  if (report.all) {
    for (const auto& tree : trees) {
      tree->recheck_all = true;
      tree->stale = true;
    }
  }
  for (const folders::WatchEvent& event : report.events) {
    auto at = watchers_.find(event.watch);
    // An event may still be queued for a watch forgotten since.
    if (at == watchers_.end()) continue;
    for (const Watcher& watcher : at->second) {
      watcher.tree->stale = true;
      FolderRecord& folder = *watcher.folder;
      mark_for_walk(folder);
      if (!watcher.file.empty()) {
        // A file's own watch: the file is read again.
        if (Node* node = folder.find(watcher.file)) {
          node->dirty = true;
          if (event.gone) node->watch = -1;
        }
        folder.names_dirty = true;
        continue;
      }
      if (event.gone) {
        folder.watch = -1;
        folder.watched_listing = false;
        folder.dirty = true;
        continue;
      }
      if (event.name.empty()) {
        folder.dirty = true;  // the folder itself changed, or went
        continue;
      }
      Node* node = folder.find(event.name);
      // A name not on record, or one created, deleted or moved, means listing again; any other
      // event on a known name marks just that entry. A file moved over a known name does both.
      if (node == nullptr || (event.mask & kEntriesChanged) != 0) folder.dirty = true;
      if (node != nullptr) {
        node->dirty = true;
        if (node->folder) {
          node->folder->dirty = true;
          mark_for_walk(*node->folder);
        }
        folder.names_dirty = true;
      }
    }
    // Erased only after the loop, which walks the list this entry holds.
    if (event.gone) watchers_.erase(at);
  }
}

bool TreeWatches::watch_folder(TreeRecord& tree, FolderRecord& record, int fd) {
  // The system call outside the lock: the threads of a walk place their folders' watches side by side.
  const int watch = watches_.place_folder(fd);
  if (watch < 0) return false;
  const std::lock_guard hold(lock_);
  if (!watches_.note(watch)) return false;
  // inotify gives the same number for a folder already watched, so one number can have several
  // watchers, as when two trees reach the same folder.
  watchers_[watch].push_back(Watcher{&tree, &record, {}});
  record.watch = watch;
  return true;
}

bool TreeWatches::watch_file(TreeRecord& tree, FolderRecord& record, Node& node, int fd) {
  const int watch = watches_.place_file(fd, node.name.c_str());
  if (watch < 0) return false;
  const std::lock_guard hold(lock_);
  if (!watches_.note(watch)) return false;
  // The watcher is given the name, not the node: take() looks it up afresh, and an entry no longer
  // listed is passed over.
  watchers_[watch].push_back(Watcher{&tree, &record, node.name});
  node.watch = watch;
  return true;
}

bool TreeWatches::reports_changes(dev_t dev, int fd) {
  const std::lock_guard hold(lock_);
  return watches_.reports_changes(dev, {}, fd);
}

// The caller must hold lock_. Folder and name together pick the watcher, an empty name standing
// for the folder's own watch; others sharing the number keep theirs.
void TreeWatches::forget_one(int watch, const FolderRecord* folder, std::string_view file) {
  auto at = watchers_.find(watch);
  if (at == watchers_.end()) return;
  auto& list = at->second;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Watcher& w) { return w.folder == folder && w.file == file; });
  if (it == list.end()) return;
  list.erase(it);
  watches_.drop(watch);
  if (list.empty()) watchers_.erase(at);
}

void TreeWatches::forget_folder(FolderRecord& folder) {
  if (folder.watch < 0) return;
  const std::lock_guard hold(lock_);
  forget_one(folder.watch, &folder, {});
  folder.watch = -1;
  folder.watched_listing = false;
}

void TreeWatches::forget(FolderRecord& top) {
  const std::lock_guard hold(lock_);
  for_each_record(top, [&](FolderRecord& record) {
    if (record.watch >= 0) forget_one(record.watch, &record, {});
    record.watch = -1;
    for (Node& node : record.entries) {
      if (node.watch >= 0) forget_one(node.watch, &record, node.name);
      node.watch = -1;
    }
  });
}

void TreeWatches::forget_file(FolderRecord& folder, Node& node) {
  if (node.watch < 0) return;
  const std::lock_guard hold(lock_);
  forget_one(node.watch, &folder, node.name);
  node.watch = -1;
}

}  // namespace kovra::runtime::process::tree
