#include "runtime/process/project_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/tasks.hpp"

#include "platform/folders/accounts.hpp"
#include "platform/folders/entry_stamp.hpp"
#include "platform/folders/place_reads.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/process/tree_links.hpp"
#include "runtime/process/tree_records.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
namespace folders = platform::folders;
using folders::EntryStamp;
using folders::stamp_of;
using folders::trusted_owner;
using tree::FolderRecord;
using tree::Judgement;
using tree::Kind;
using tree::LinkFacts;
using tree::Node;
using tree::TreeRecord;
using tree::TreeWatches;

// A folder no watch covers is believed on its stamp only when its change time lies this long before
// the moment it was read: file systems stamp changes with a coarse clock (one tick, or a whole second
// or two on some), so a change in the same tick right after the read would leave the stamp as it was.
constexpr time_t kTreeSettleSeconds = 2;
// How many trees (the projects, the node_modules around them, the folders their links lead to) are
// remembered, and how many entries all of them may hold: past either, the tree used least recently
// is forgotten (and walked afresh when it is needed again).
constexpr std::size_t kRememberedTrees = 64;
constexpr std::size_t kMostRememberedEntries = 3'000'000;
// The statuses of a large tree are read by up to this many threads side by side (the time goes into
// the system calls, not into this process), one more joining each time this many pieces of work wait.
constexpr std::size_t kMostLookers = 8;
constexpr std::size_t kTasksPerLooker = 2;
// A folder's files and links are looked at in runs of this many, so that a folder of a thousand links
// (pnpm's store) is shared out between the threads rather than read by one.
constexpr std::size_t kEntriesPerTask = 32;
// The files with other names elsewhere are read afresh by one thread per this many, up to kMostLookers.
constexpr std::size_t kManyNamedPerReader = 2048;
// The size of the blocks a folder's entries are read in.
constexpr std::size_t kListingBlock = 32 * 1024;
// The extended attribute that holds a folder's default ACL.
constexpr const char* kDefaultAclAttribute = "system.posix_acl_default";

// True when the status alone shows that no one else may change the entry: this user's or root's, and
// no write for its group (whose bits also cap every ACL entry) or for everyone. A folder's default ACL
// is not shown by its status.
bool plainly_own(const struct stat& st, uid_t self) {
  return trusted_owner(st.st_uid, self) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> link_text(int folder, const char* name) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name, buffer, sizeof buffer);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));  // no more than the text is kept
}

// The path the access (the ACLs) of the entry `name` of the folder open as `fd` is read by: through
// the descriptor, so that no length of its path from the tree's root limits it ("." for the folder
// itself). Where /proc is not to be had, its path from the root of the file system.
std::string access_path(int fd, std::string_view name, const fs::path& real_root,
                        const FolderRecord& folder) {
  static const bool through_descriptors = ::access("/proc/self/fd", X_OK) == 0;
  if (through_descriptors) {
    std::string out = "/proc/self/fd/" + std::to_string(fd);
    out += '/';
    out += name;
    return out;
  }
  fs::path path = real_root / tree::relative_path(folder);
  if (name != ".") path /= std::string(name);
  return path.string();
}

bool open(const Judgement* judged) { return judged != nullptr && (judged->why || judged->error != 0); }

// One walk over a remembered tree, in two parts. First every folder the memory may not believe is
// looked at (opened by descriptor, its watch placed before anything of it is read, listed again when
// its stamp moved, its files' statuses read and judged), by several threads for a large tree; a folder
// its watch covers is passed with no system call, but for the entries events named, and a subtree
// where nothing was named is passed whole. Then, on the
// caller's thread, the tree is gone through in name order for the first entry someone else may change
// or that could not be looked at, and every link is followed; when no folder was listed again, each
// link leads where it led at the last walk.
class Walker {
 public:
  Walker(TreeRecord& tree, TreeWatches& watches, int root, const fs::path& real_root,
         folders::PlaceJudge& judge, timespec settle_before, std::uint64_t generation,
         std::size_t most_entries)
      : tree_(tree),
        watches_(watches),
        root_(root),
        real_root_(real_root),
        judge_(judge),
        settle_before_(settle_before),
        self_(::getuid()),
        generation_(generation),
        accounts_changed_(generation != tree.generation),
        recheck_all_(tree.recheck_all),
        whole_(tree.recheck_all || generation != tree.generation || tree.unwatched > 0),
        most_entries_(most_entries),
        entries_(tree.entries),
        check_(folders::CheckReads::of_this_thread()) {}

  TreeWalk run() && {
    look_at_everything();
    tree_.entries = entries_.load();
    if (changed_.load()) tree_.outward.reset();
    if (too_many_.load()) {
      found_.open = OpenEntry{std::string(), TreeEntryKind::kFolder, std::nullopt, E2BIG};
    } else if (tree_.root->error != 0) {
      found_.open = OpenEntry{std::string(), TreeEntryKind::kFolder, std::nullopt, tree_.root->error};
    } else {
      visit();
      if (!found_.open) {
        if (tree_.outward) {
          found_.outward = *tree_.outward;
        } else {
          found_.outward = tree::links_leaving(*tree_.root, real_root_, links_);
          tree_.outward = found_.outward;
        }
      }
    }
    tree_.stale = false;
    tree_.recheck_all = false;
    tree_.unwatched = unwatched_.load();
    tree_.many_named = std::move(many_named_);
    tree_.generation = generation_;
    tree_.last = found_;
    return std::move(found_);
  }

 private:
  // A piece of the walk's first part: a folder to come by (`run` false; `open` its parent, open when
  // it was opened in this walk), or the entries [begin, end) of a folder just looked at (`open` the
  // folder itself).
  struct Task {
    FolderRecord* record = nullptr;
    std::shared_ptr<pfs::UniqueFd> open;
    bool run = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool every_entry = true;  // a run: every entry, else only those that need it (look_at_run)
  };

  bool settled(const struct stat& st) const {
    return st.st_ctim.tv_sec < settle_before_.tv_sec ||
           (st.st_ctim.tv_sec == settle_before_.tv_sec && st.st_ctim.tv_nsec < settle_before_.tv_nsec);
  }

  // True when the folder must be looked at: nothing believes it (no watch, or not since its listing),
  // an event named it, an entry went while it was read, it was never listed or could not be, or its
  // own judgement may rest on accounts that changed.
  bool must_look(const FolderRecord& record) const {
    return recheck_all_ || record.dirty || !record.listed || record.error != 0 || record.watch < 0 ||
           !record.watched_listing || record.reread.load() || (accounts_changed_ && record.judged);
  }

  // The real path of a folder of the tree: the place the walk says it reads while it reads the folder.
  std::string place_of(const FolderRecord& record) const {
    const std::string rel = tree::relative_path(record);
    return rel.empty() ? real_root_.native() : (real_root_ / rel).native();
  }

  // The folder `record` opened for reading: by its name in its open parent (`parent`, -1 when it was
  // not opened in this walk), else below the root a few names at a time. -errno when it cannot be.
  int open_folder(const FolderRecord& record, int parent) const {
    if (record.parent == nullptr) {
      const int fd = ::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      return fd >= 0 ? fd : -errno;
    }
    if (parent >= 0) {
      const int fd = ::openat(parent, record.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      return fd >= 0 ? fd : -errno;
    }
    return tree::open_below(root_, record, O_RDONLY);
  }

  // The judgement of an entry, remembered by its stamp (once believed) and the accounts. A folder
  // known to hold no default ACL (`no_default_acl`) is settled by its status like a file.
  void judge_entry(std::unique_ptr<Judgement>& judged, const std::string& path, const struct stat& st,
                   bool believed, folders::PlaceJudge& judge, bool no_default_acl = false) const {
    const EntryStamp stamp = stamp_of(st);
    if (judged && believed && judged->stamp == stamp && judged->generation == generation_) return;
    if ((!S_ISDIR(st.st_mode) || no_default_acl) && plainly_own(st, self_)) {
      judged.reset();
      return;
    }
    auto who = judge.entry(path, st);
    judged = std::make_unique<Judgement>(
        Judgement{stamp, generation_, who ? std::move(*who) : std::nullopt, who ? 0 : who.error()});
  }

  // The records of what a folder held that are about to go: their watches are dropped first, and
  // their entries no longer counted.
  void let_go(FolderRecord& record, Node& node) {
    watches_.forget_file(record, node);
    if (!node.folder) return;
    std::size_t held = 0;
    tree::for_each_record(*node.folder, [&](FolderRecord& below) { held += below.entries.size(); });
    entries_ -= held;
    watches_.forget(*node.folder);
  }

  // The folder could not be opened or listed (or is gone): what it held is forgotten.
  void clear(FolderRecord& record) {
    for (Node& node : record.entries) let_go(record, node);
    entries_ -= record.entries.size();
    record.entries.clear();
    record.judged.reset();
    record.listed = false;
    changed_.store(true);
  }

  // One entry of a folder being listed (`fd`): its kind (a link's owner and text are read after the
  // listing).
  static void add_entry(std::vector<Node>& entries, int fd, const dirent64& item) {
    const std::string_view name = item.d_name;
    if (name == "." || name == "..") return;
    Node node;
    node.name = std::string(name);
    unsigned char type = item.d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, item.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      node.kind = Kind::kLink;
      node.unread = true;
    } else if (type == DT_DIR) {
      node.kind = Kind::kFolder;
    }
    entries.push_back(std::move(node));
  }

  // Reads every entry of the folder open as `fd`. What was remembered of an entry that is still there
  // as the same kind is kept (a folder's record, whose own stamp then decides whether it is read again;
  // a file's own watch and judgement); the rest is let go. False when the folder could not be read to
  // its end: `record.error` says why.
  bool list(FolderRecord& record, int fd) {
    std::vector<Node> before = std::move(record.entries);
    record.entries.clear();
    record.reread.store(false);
    // Read from the open folder rather than by its path: setting or removing a default ACL moves the
    // folder's change time, so this holds while its stamp does.
    const ssize_t acl_size = ::fgetxattr(fd, kDefaultAclAttribute, nullptr, 0);
    record.default_acl = acl_size >= 0 || (errno != ENODATA && errno != ENOTSUP);
    // The entries are read in blocks straight from the folder (readdir's own stream would cost two
    // more system calls per folder, and a walk lists thousands).
    alignas(dirent64) char block[kListingBlock];
    int error = 0;
    for (;;) {
      const ssize_t got = ::getdents64(fd, block, sizeof block);
      if (got <= 0) {
        if (got < 0) error = errno;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* item = reinterpret_cast<const dirent64*>(block + at);
        at += item->d_reclen;
        add_entry(record.entries, fd, *item);
      }
    }
    std::sort(record.entries.begin(), record.entries.end(),
              [](const Node& a, const Node& b) { return a.name < b.name; });
    for (Node& node : record.entries) {
      auto at = std::lower_bound(before.begin(), before.end(), node.name,
                                 [](const Node& n, const std::string& name) { return n.name < name; });
      if (at == before.end() || at->name != node.name || at->kind != node.kind) continue;
      if (node.kind == Kind::kFolder) {
        node.folder = std::move(at->folder);
      } else if (node.kind == Kind::kOther) {
        node.many_names = at->many_names;
        node.watch = std::exchange(at->watch, -1);
        node.judged = std::move(at->judged);
      }
    }
    for (Node& node : before) let_go(record, node);
    entries_ += record.entries.size();
    entries_ -= before.size();
    if (entries_.load() > most_entries_) too_many_.store(true);
    if (error != 0) {
      record.error = error;
      clear(record);
      return false;
    }
    record.listed = true;
    return true;
  }

  // Comes by the folder of `task`: looks at it when the memory may not believe it, else only at the
  // entries events named; hands back its sub-folders, to be come by in turn, and its entries to look
  // at in runs of kEntriesPerTask, all but the last.
  void come_by(Task& task, folders::PlaceJudge& judge, std::vector<Task>& below) {
    FolderRecord& record = *task.record;
    record.dirty_below = false;
    if (too_many_.load()) return;
    const int parent = task.open && task.open->valid() ? task.open->get() : -1;
    std::shared_ptr<pfs::UniqueFd> opened;
    bool every_entry = true;
    if (must_look(record)) {
      opened = look(record, parent, judge, every_entry);
      if (!opened) return;
    } else {
      // Believed whole but for the entries events named (the files with other names elsewhere that
      // changed among them) and judgements that rest on accounts that changed.
      every_entry = false;
      if (record.names_dirty || accounts_changed_) {
        const int fd = [&] {
          const folders::ReadingPlace reading(place_of(record));
          return open_folder(record, parent);
        }();
        if (fd < 0) {
          // Changed since the events were read: looked at whole.
          record.dirty = true;
          opened = look(record, parent, judge, every_entry);
          if (!opened) return;
        } else {
          opened = std::make_shared<pfs::UniqueFd>(fd);
        }
      }
      record.names_dirty = false;
    }
    const int fd = opened && opened->valid() ? opened->get() : -1;
    std::size_t run_begin = 0;
    std::size_t in_run = 0;
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
      Node& node = record.entries[i];
      if (node.kind == Kind::kFolder) {
        if (!node.folder) {
          node.folder = std::make_unique<FolderRecord>();
          node.folder->name = node.name;
        }
        node.folder->parent = &record;
        // A clean subtree under a watched folder holds nothing to look at: passed whole.
        if (whole_ || node.folder->dirty_below || must_look(*node.folder))
          below.push_back(Task{node.folder.get(), opened});
        continue;
      }
      if (fd < 0) continue;
      if (++in_run < kEntriesPerTask) continue;
      below.push_back(Task{&record, opened, true, run_begin, i + 1, every_entry});
      run_begin = i + 1;
      in_run = 0;
    }
    if (fd >= 0 && in_run > 0) look_at_run(record, fd, run_begin, record.entries.size(), judge, every_entry);
  }

  // Looks at the folder: opened (by its name in its parent when that is open), its watch placed before
  // anything of it is read, listed again unless its listing still holds, judged. Hands it back open;
  // nothing when it is gone or could not be looked at (`record.error`). `every_entry`: whether its
  // files must all be read again (it was listed again, or no watch covered them).
  std::shared_ptr<pfs::UniqueFd> look(FolderRecord& record, int parent, folders::PlaceJudge& judge,
                                      bool& every_entry) {
    const std::string place = place_of(record);
    // A folder that a read left waiting still waits on is not read again (this read would wait with
    // it): it is one the walk could not look at, and, as no watch reports when it answers again, one
    // the next walk looks at afresh.
    if (folders::known_unanswered(place)) {
      record.error = folders::kNoAnswer;
      clear(record);
      unwatched_.fetch_add(1);
      return nullptr;
    }
    const folders::ReadingPlace reading(place);
    const int fd = open_folder(record, parent);
    if (fd < 0) {
      const int error = -fd;
      if (record.parent != nullptr && (error == ENOENT || error == ENOTDIR || error == ELOOP)) {
        // Gone or replaced since its folder was listed: its folder is listed again at the next walk.
        record.parent->reread.store(true);
        record.error = 0;
      } else {
        record.error = error;
      }
      clear(record);
      return nullptr;
    }
    auto opened = std::make_shared<pfs::UniqueFd>(fd);
    // A folder not yet watched gets its watch before anything of it is read, so that no change can
    // fall between what is read and the watch.
    bool placed = record.watch < 0 && watches_.watch_folder(tree_, record, fd);
    struct stat st {};
    const auto read_status = [&] {
      if (::fstat(fd, &st) == 0) return true;
      record.error = errno;
      clear(record);
      return false;
    };
    if (!read_status()) return nullptr;
    const bool same_folder = record.listed && record.stamp.dev == st.st_dev && record.stamp.ino == st.st_ino;
    if (record.watch >= 0 && !placed && !same_folder) {
      // Another folder stands under the name now: the watch is on the one that went.
      watches_.forget_folder(record);
      placed = watches_.watch_folder(tree_, record, fd);
      if (placed && !read_status()) return nullptr;
    }
    // On a file system whose changes go unreported (FUSE, a network share) a watch proves nothing: the
    // folder is looked at by every walk.
    if (placed && !watches_.reports_changes(st.st_dev, fd)) watches_.forget_folder(record);
    const bool covered_before =
        !placed && same_folder && record.watch >= 0 && record.watched_listing && !recheck_all_;
    const EntryStamp stamp = stamp_of(st);
    const bool listing_holds =
        same_folder && !record.reread.load() && record.stamp == stamp && (record.settled || covered_before);
    record.stamp = stamp;
    record.settled = settled(st);
    record.error = 0;
    if (!listing_holds) {
      changed_.store(true);
      if (!list(record, fd)) return nullptr;
    }
    // The tree's root is judged by the caller, as a place around it.
    if (record.parent != nullptr)
      judge_entry(record.judged, access_path(fd, ".", real_root_, record), st,
                  record.settled || record.watch >= 0, judge, !record.default_acl);
    every_entry = !listing_holds || !covered_before || accounts_changed_;
    record.watched_listing = record.watch >= 0;
    record.dirty = false;
    record.names_dirty = false;
    if (record.watch < 0) unwatched_.fetch_add(1);
    return opened;
  }

  // The entries [begin, end) of the folder open as `fd`: with `every_entry` each file's status is
  // read and judged, and each link just listed has its owner and text read; without, only the entries
  // events named, the files whose other names no watch covers, and the judgements that rest on
  // accounts that changed.
  void look_at_run(FolderRecord& record, int fd, std::size_t begin, std::size_t end,
                   folders::PlaceJudge& judge, bool every_entry) {
    // The folder is what the walk says it reads, each entry's read counted from its own beginning.
    std::optional<folders::ReadingPlace> reading;
    for (std::size_t i = begin; i < end; ++i) {
      Node& node = record.entries[i];
      if (node.kind == Kind::kFolder || node.kind == Kind::kGone) continue;
      const bool needed = every_entry || node.unread || node.dirty || (accounts_changed_ && node.judged);
      if (!needed) continue;
      if (reading)
        reading->again();
      else
        reading.emplace(place_of(record));
      look_at_entry(record, fd, node, judge);
    }
  }

  // A link just listed (or named by an event) has its owner and text read; a file its status read
  // and judged, and, where it has other names elsewhere, a watch of its own placed (a change through
  // another name is reported to no watch of this folder).
  void look_at_entry(FolderRecord& record, int fd, Node& node, folders::PlaceJudge& judge) {
    const char* name = node.name.c_str();
    struct stat st {};
    const auto gone = [&] {
      // Replaced since the folder was listed: read again at the next walk.
      node.kind = Kind::kGone;
      record.reread.store(true);
    };
    node.dirty = false;
    if (node.kind == Kind::kLink) {
      // Just listed, or named by an event: its owner may have changed (its text cannot).
      node.unread = false;
      std::optional<std::string> text;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
          !(text = link_text(fd, name)))
        return gone();
      node.link = std::make_unique<LinkFacts>(LinkFacts{st.st_uid, std::move(*text)});
      // A link of this user's or root's is theirs; another user's is judged by its status.
      if (trusted_owner(st.st_uid, self_))
        node.judged.reset();
      else
        judge_entry(node.judged, access_path(fd, node.name, real_root_, record), st, false, judge);
      return;
    }
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return gone();
      // Listed but not to be examined (a folder the user may read but not enter): the walk fails
      // closed on it.
      node.judged = std::make_unique<Judgement>(Judgement{{}, generation_, std::nullopt, errno});
      return;
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return gone();
    // A change through another name elsewhere reaches no watch of the folder: such a file gets a watch
    // of its own (then read again, so that no change falls between), else it is read afresh by each
    // walk, its judgement kept with its stamp whatever it says.
    node.many_names = st.st_nlink > 1;
    if (node.many_names && node.watch < 0 && record.watch >= 0 &&
        watches_.watch_file(tree_, record, node, fd) && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return gone();
    judge_entry(node.judged, access_path(fd, node.name, real_root_, record), st, settled(st), judge);
    if (node.many_names && !node.judged)
      node.judged = std::make_unique<Judgement>(Judgement{stamp_of(st), generation_, std::nullopt, 0});
  }

  // The first part of the walk: every folder of the tree come by, starting from the root. The pieces
  // of work wait in one list; the caller takes them one by one, and another thread joins for each
  // further kTasksPerLooker pieces waiting, up to kMostLookers in all.
  void look_at_everything() {
    std::mutex mutex;
    std::condition_variable more;
    std::vector<Task> waiting;
    std::size_t busy = 0;
    std::function<void(folders::PlaceJudge&)> look_on;
    // Dropped before `look_on`, which each one runs: dropping waits for a looker that has begun.
    std::vector<std::unique_ptr<core::BesideCaller<bool>>> lookers;
    look_on = [&](folders::PlaceJudge& judge) {
      std::vector<Task> below;
      std::unique_lock lock(mutex);
      for (;;) {
        more.wait(lock, [&] { return !waiting.empty() || busy == 0; });
        if (waiting.empty()) return;
        Task task = std::move(waiting.back());
        waiting.pop_back();
        ++busy;
        lock.unlock();
        below.clear();
        if (task.run) {
          look_at_run(*task.record, task.open->get(), task.begin, task.end, judge, task.every_entry);
        } else {
          come_by(task, judge, below);
        }
        task = Task{};
        lock.lock();
        --busy;
        for (Task& piece : below) waiting.push_back(std::move(piece));
        if (waiting.size() > kTasksPerLooker * (lookers.size() + 1) && lookers.size() + 1 < kMostLookers) {
          lookers.push_back(std::make_unique<core::BesideCaller<bool>>([&] {
            const folders::WorkingFor joined(check_);
            folders::PlaceJudge own;
            look_on(own);
            return true;
          }));
        }
        more.notify_all();
      }
    };
    {
      std::lock_guard lock(mutex);
      tree_.root->name.clear();
      tree_.root->parent = nullptr;
      waiting.push_back(Task{tree_.root.get(), nullptr});
    }
    look_on(judge_);
    for (auto& looker : lookers) looker->get();
  }

  // Every entry in name order, folders before what they hold: the first one someone else may change,
  // or that could not be looked at, ends the walk; each link is noted, to be followed. Without
  // recursion, however deep the tree.
  void visit() {
    struct Frame {
      FolderRecord* record;
      std::size_t next;
      std::size_t length;  // the length of the folder's own path in `rel`
    };
    std::string rel;
    std::vector<Frame> frames{Frame{tree_.root.get(), 0, 0}};
    while (!frames.empty() && !found_.open) {
      Frame& frame = frames.back();
      if (frame.next >= frame.record->entries.size()) {
        frames.pop_back();
        if (!frames.empty()) rel.resize(frames.back().length);
        continue;
      }
      Node& node = frame.record->entries[frame.next++];
      const std::size_t length = frame.length;
      rel.resize(length);
      tree::append_name(rel, node.name);
      if (node.kind == Kind::kFolder) {
        FolderRecord* below = node.folder.get();
        if (below == nullptr) continue;
        if (below->error != 0) {
          found_.open = OpenEntry{rel, TreeEntryKind::kFolder, std::nullopt, below->error};
        } else if (open(below->judged.get())) {
          found_.open = OpenEntry{rel, TreeEntryKind::kFolder, below->judged->why, below->judged->error};
        } else if (below->listed) {
          frames.push_back(Frame{below, 0, rel.size()});
        }
        continue;
      }
      // Read afresh by the walks after this one, the one the walk stops at included.
      if (node.kind == Kind::kOther && node.many_names && node.watch < 0 && node.judged)
        many_named_.push_back(tree::ManyNamed{rel, frame.record, &node});
      if (open(node.judged.get())) {
        found_.open = OpenEntry{rel, node.kind == Kind::kLink ? TreeEntryKind::kLink : TreeEntryKind::kFile,
                                node.judged->why, node.judged->error};
      } else if (node.kind == Kind::kLink && node.link) {
        links_.push_back(tree::LinkAt{&node, rel, length});
      }
    }
  }

  TreeRecord& tree_;
  TreeWatches& watches_;
  int root_;
  const fs::path& real_root_;
  folders::PlaceJudge& judge_;
  timespec settle_before_;
  uid_t self_;
  std::uint64_t generation_;
  bool accounts_changed_;
  bool recheck_all_;
  // Every folder is come by: nothing may be believed, the accounts changed, or folders no watch
  // covers (which every walk looks at) lie somewhere in the tree.
  bool whole_;
  std::size_t most_entries_;
  std::atomic<std::size_t> entries_;
  std::atomic<std::size_t> unwatched_{0};
  std::vector<tree::ManyNamed> many_named_;
  std::atomic<bool> too_many_{false};
  std::atomic<bool> changed_{false};
  std::vector<tree::LinkAt> links_;
  TreeWalk found_;
  // The work the walk reads for, whose reads the threads it shares the walk with say too.
  std::shared_ptr<folders::CheckReads> check_;
};

// True when every file of the tree with other names elsewhere still has the stamp its judgement rests
// on: read afresh, by its path from the open root (the folders on the way are as the watches keep them).
// A file that changed is marked, and the tree made stale, for the walk to judge it again. Many such
// files (pnpm's) are read by several threads.
bool many_named_as_read(TreeRecord& tree, int root) {
  const std::vector<tree::ManyNamed>& files = tree.many_named;
  std::vector<unsigned char> changed(files.size(), 0);
  const std::shared_ptr<folders::CheckReads> check = folders::CheckReads::of_this_thread();
  const auto read = [&](std::size_t begin, std::size_t end) {
    // The tree is what the walk says it reads, each file's read counted from its own beginning.
    folders::ReadingPlace reading(tree.real_root);
    for (std::size_t i = begin; i < end; ++i) {
      reading.again();
      const tree::ManyNamed& file = files[i];
      struct stat st {};
      int read = -1;
      if (file.path.size() < PATH_MAX) {
        read = ::fstatat(root, file.path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      } else if (const int folder = tree::open_below(root, *file.folder, O_PATH); folder >= 0) {
        read = ::fstatat(folder, file.node->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        ::close(folder);
      }
      changed[i] = read != 0 || !file.node->judged || !(stamp_of(st) == file.node->judged->stamp);
    }
  };
  const std::size_t share = std::max<std::size_t>(kManyNamedPerReader, files.size() / kMostLookers + 1);
  std::vector<std::unique_ptr<core::BesideCaller<bool>>> readers;
  for (std::size_t begin = share; begin < files.size(); begin += share) {
    const std::size_t end = std::min(files.size(), begin + share);
    readers.push_back(std::make_unique<core::BesideCaller<bool>>([&read, &check, begin, end] {
      const folders::WorkingFor joined(check);
      read(begin, end);
      return true;
    }));
  }
  read(0, std::min(files.size(), share));
  for (auto& reader : readers) reader->get();
  bool same = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!changed[i]) continue;
    files[i].node->dirty = true;
    files[i].folder->names_dirty = true;
    tree::mark_for_walk(*files[i].folder);
    same = false;
  }
  if (!same) tree.stale = true;
  return same;
}

}  // namespace

struct TreeMemory::State {
  std::size_t most_entries = kMostTreeEntries;
  std::vector<std::unique_ptr<TreeRecord>> trees;
  TreeWatches watches;

  explicit State(std::optional<std::size_t> most_watches) : watches(most_watches) {}
  std::uint64_t clock = 0;

  // Forgets the tree at `at`, its watches first.
  void forget(std::vector<std::unique_ptr<TreeRecord>>::iterator at) {
    watches.forget(*(*at)->root);
    trees.erase(at);
  }

  // Keeps the memory within its bounds, forgetting the trees used least recently but `keep`.
  void bound(const TreeRecord* keep) {
    for (;;) {
      std::size_t entries = 0;
      for (const auto& t : trees) entries += t->entries;
      if (trees.size() <= kRememberedTrees && entries <= kMostRememberedEntries) return;
      auto oldest = trees.end();
      for (auto it = trees.begin(); it != trees.end(); ++it)
        if (it->get() != keep && (oldest == trees.end() || (*it)->used < (*oldest)->used)) oldest = it;
      if (oldest == trees.end()) return;
      forget(oldest);
    }
  }

  TreeRecord& tree(const std::string& real_root) {
    ++clock;
    auto found = std::find_if(trees.begin(), trees.end(), [&](const std::unique_ptr<TreeRecord>& t) {
      return t->real_root == real_root;
    });
    if (found == trees.end()) {
      trees.push_back(std::make_unique<TreeRecord>());
      trees.back()->real_root = real_root;
      found = trees.end() - 1;
    }
    (*found)->used = clock;
    TreeRecord& out = **found;
    bound(&out);
    return out;
  }

  // The tree at `real_root` made afresh (its folder was replaced by another).
  TreeRecord& anew(TreeRecord& old) {
    const std::string real_root = old.real_root;
    auto at = std::find_if(trees.begin(), trees.end(), [&](const auto& t) { return t.get() == &old; });
    forget(at);
    return tree(real_root);
  }
};

TreeMemory::TreeMemory(std::size_t most_entries, std::optional<std::size_t> most_watches)
    : state_(std::make_unique<State>(most_watches)) {
  state_->most_entries = most_entries;
}
TreeMemory::~TreeMemory() = default;

TreeWalk walk_tree(const fs::path& real_root, folders::PlaceJudge& judge, TreeMemory& memory) {
  TreeMemory::State& state = memory.state();
  // What the kernel reported since the last walk, applied to every remembered tree.
  state.watches.take(state.trees);
  const auto could_not_look = [](int error) {
    // Fails closed: a tree that cannot be looked at is not passed.
    return TreeWalk{OpenEntry{std::string(), TreeEntryKind::kFolder, std::nullopt, error}, {}};
  };
  // The root as the judge's memory of the way to it knows it (read again only where it changed).
  auto here = judge.resolved(real_root);
  if (!here) return could_not_look(here.error().error);
  if (!*here) return could_not_look(ENOENT);
  if (!(*here)->folder) return could_not_look(ENOTDIR);
  TreeRecord* tree = &state.tree(real_root.native());
  if (tree->root->listed && (tree->root->stamp.dev != (*here)->dev || tree->root->stamp.ino != (*here)->ino))
    tree = &state.anew(*tree);
  const std::uint64_t generation = judge.account_generation();
  // A tree that a read left waiting still waits on is not read again: this read would wait with it.
  if (folders::known_unanswered(real_root.native())) return could_not_look(folders::kNoAnswer);
  pfs::UniqueFd root;
  const auto open_root = [&] {
    const folders::ReadingPlace reading(real_root.native());
    if (!root.valid()) root.reset(::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root.valid();
  };
  // Nothing reported, every folder watched, the same accounts, and the files with other names elsewhere
  // read afresh as they were: the last answer holds.
  if (!tree->recheck_all) {
    const bool as_read = tree->many_named.empty() || (open_root() && many_named_as_read(*tree, root.get()));
    if (as_read && !tree->stale && tree->unwatched == 0 && tree->generation == generation && tree->last)
      return *tree->last;
  }
  struct stat st {};
  if (!open_root()) return could_not_look(errno);
  if (const folders::ReadingPlace reading(real_root.native()); ::fstat(root.get(), &st) != 0)
    return could_not_look(errno);
  if (tree->root->listed && (tree->root->stamp.dev != st.st_dev || tree->root->stamp.ino != st.st_ino))
    tree = &state.anew(*tree);
  timespec settle_before{};
  ::clock_gettime(CLOCK_REALTIME, &settle_before);
  settle_before.tv_sec -= kTreeSettleSeconds;
  return Walker(*tree, state.watches, root.get(), real_root, judge, settle_before, generation,
                state.most_entries)
      .run();
}

std::optional<std::string> shortest_way(const fs::path& real_root, std::string_view rel, TreeMemory& memory) {
  TreeMemory::State& state = memory.state();
  const auto tree = std::find_if(state.trees.begin(), state.trees.end(),
                                 [&](const auto& t) { return t->real_root == real_root.native(); });
  if (tree == state.trees.end() || !(*tree)->root->listed) return std::nullopt;
  auto way = tree::shortest_way(*(*tree)->root, real_root, rel, PATH_MAX);
  if (!way) return std::nullopt;
  // The system's own resolution of the way (its limit on links included) must reach the entry's folder.
  const pfs::UniqueFd root(::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string folder = way->folder_length == 0 ? "." : way->way.substr(0, way->folder_length);
  struct stat st {};
  if (!root.valid() || ::fstatat(root.get(), folder.c_str(), &st, 0) != 0 ||
      st.st_dev != way->folder->stamp.dev || st.st_ino != way->folder->stamp.ino)
    return std::nullopt;
  return std::move(way->way);
}

}  // namespace kovra::runtime::process
