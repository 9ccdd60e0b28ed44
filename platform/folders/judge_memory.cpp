#include "platform/folders/judge_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace kovra::platform::folders::judge_memory {
namespace {

// The places of a few projects and a long PATH hold some hundreds of folders.
constexpr std::size_t kMostWatches = 4096;
constexpr std::size_t kShareOfUserWatches = 16;

void forget_all_clean(Memory& remembered) {
  for (auto& entry : remembered.records) entry.second.clean = false;
}

void on_event(Memory& remembered, const WatchEvent& event) {
  auto at = remembered.watched.find(event.watch);
  if (at == remembered.watched.end()) return;
  const std::vector<std::string> watched = at->second;
  // Named by an event: looked at again at the next judge, even where only a change of its folder
  // would otherwise count.
  const auto unclean = [&](const std::string& path) {
    if (auto found = remembered.records.find(path); found != remembered.records.end()) {
      found->second.clean = false;
      found->second.settled = false;
    }
  };
  if (event.gone) {
    // The watch is gone (the entry removed, or its file system unmounted): nothing it covered is
    // watched any more.
    remembered.watched.erase(at);
    for (auto& [path, record] : remembered.records) {
      if (record.watch == event.watch) {
        record.watch = -1;
        record.clean = false;
      }
      if (record.parent != nullptr &&
          std::find(watched.begin(), watched.end(), *record.parent->path) != watched.end())
        record.clean = false;
    }
    return;
  }
  // The watched entry is read afresh too: what was judged from a folder as a whole (a judgement
  // that rests on its every entry) is then judged again. Each of its names.
  for (const std::string& path : watched) {
    if (!event.name.empty()) unclean(joined(path, event.name));
    unclean(path);
  }
}

// The record no longer holds its watch.
void unwatch(Memory& remembered, Record& record) {
  if (record.watch < 0) return;
  watches_of(remembered).drop(record.watch);
  if (auto at = remembered.watched.find(record.watch); at != remembered.watched.end()) {
    std::erase(at->second, *record.path);
    if (at->second.empty()) remembered.watched.erase(at);
  }
  record.watch = -1;
}

}  // namespace

bool same_verdict(const Record& a, const Record& b) {
  const auto same_openness = [](const std::optional<FolderOpenness>& x,
                                const std::optional<FolderOpenness>& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return x->who == y->who && x->name == y->name && x->sticky == y->sticky && x->by_acl == y->by_acl &&
           x->default_acl == y->default_acl && x->holders == y->holders &&
           x->accounts_unlisted == y->accounts_unlisted;
  };
  return a.read && b.read && a.exists == b.exists && a.stamp.mode == b.stamp.mode &&
         a.stamp.uid == b.stamp.uid && a.stamp.gid == b.stamp.gid && a.link_text == b.link_text &&
         a.access_read == b.access_read && a.access.only_owner_writes == b.access.only_owner_writes &&
         same_openness(a.access.others, b.access.others);
}

FolderWatches& watches_of(Memory& remembered) {
  if (!remembered.watches)
    remembered.watches = std::make_unique<FolderWatches>(watch_budget(kShareOfUserWatches, kMostWatches));
  return *remembered.watches;
}

RetiringShare<Memory>& memories() {
  // Never destroyed: a judge left waiting on a place that does not answer may still hold a memory
  // while the process's static objects are torn down at exit.
  static auto* share = new RetiringShare<Memory>();
  return *share;
}

std::atomic<std::uint64_t>& judge_ids() {
  static std::atomic<std::uint64_t> ids{0};
  return ids;
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Reads what the watches reported since the last judge: each record an event names is looked at
// again, and the folder the event came from.
void read_events(Memory& remembered) {
  FolderWatches::Report report = watches_of(remembered).take();
  if (report.renewed) {
    // The watches handed out before are gone with their instance.
    remembered.watched.clear();
    for (auto& entry : remembered.records) entry.second.watch = -1;
  }
  if (report.all) forget_all_clean(remembered);
  if (report.all || report.renewed || !report.events.empty()) ++remembered.epoch;
  for (const WatchEvent& event : report.events) on_event(remembered, event);
}

// Watches the entry of `record` (read as `st`): a folder, whose entries read from now on are
// believed until an event names them, or a file with other names elsewhere, whose own changes are
// then reported whatever name they come through. Nothing where it is watched already.
void watch_entry(Memory& remembered, Record& record, const struct stat& st) {
  if (record.watch >= 0 && record.watched_dev == st.st_dev && record.watched_ino == st.st_ino) return;
  FolderWatches& watches = watches_of(remembered);
  unwatch(remembered, record);
  int watch = -1;
  if (S_ISDIR(st.st_mode)) {
    // Opened to be watched, and checked to be the folder that was read.
    const int fd = ::open(record.path->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino)
      watch = watches.watch_folder(fd, st.st_dev);
    ::close(fd);
  } else {
    watch = watches.watch_path(*record.path, false, st.st_dev);
  }
  if (watch < 0) return;  // none to be had: looked at each time
  // The same entry reached by another path (a bind mount, another name) shares the watch: its
  // events are taken for each of the names.
  std::vector<std::string>& paths = remembered.watched[watch];
  if (std::find(paths.begin(), paths.end(), *record.path) == paths.end()) {
    paths.push_back(*record.path);
  } else {
    watches.drop(watch);
  }
  record.watch = watch;
  record.watched_dev = st.st_dev;
  record.watched_ino = st.st_ino;
}

// True when the watch of the record's folder (for "/" its own) was in place before it was read.
bool folder_watched(const Record& record) {
  return record.parent != nullptr ? record.parent->watch >= 0 : record.watch >= 0;
}

// True when a change of the entry read as `st` would have been reported since before it was read:
// by its folder's watch (`in_folder`), and for an entry with other names elsewhere by its own watch
// (`own`, with the entry it was placed on) as well.
bool watched_before(bool in_folder, int own, dev_t own_dev, ino_t own_ino, bool exists,
                    const struct stat& st) {
  if (!in_folder) return false;
  if (!exists || S_ISDIR(st.st_mode) || st.st_nlink <= 1) return true;
  return own >= 0 && own_dev == st.st_dev && own_ino == st.st_ino;
}

}  // namespace kovra::platform::folders::judge_memory
