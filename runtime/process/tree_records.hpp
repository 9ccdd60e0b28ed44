// What the walk of a tree (project_tree.hpp) keeps between checks: each folder of the tree with its
// entries and the judgement of each, the watches placed on them (platform/folders/folder_watches.hpp),
// and what the kernel reported since. A record is believed only while a watch in place since before it
// was read would report its change; the walk looks again at every other. Records are plain data for
// the walk, used under the lock of their owner (the check's memory); only the watches are placed from
// several of the walk's threads at once, behind the registry's own lock.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/folders/entry_stamp.hpp"
#include "platform/folders/folder_watches.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/process/project_tree.hpp"

namespace kovra::runtime::process::tree {

// A judgement of one entry, with what it rests on: its stamp and the account database's generation. A
// file with other names elsewhere keeps one even while nothing is open to others: its stamp is what
// each walk compares it with.
struct Judgement {
  platform::folders::EntryStamp stamp;
  std::uint64_t generation = 0;
  std::optional<platform::folders::FolderOpenness> why;
  int error = 0;  // why its status or access could not be read (the walk fails closed on it)
};

// kGone: an entry that was gone or replaced when it was read after its folder's listing; the walk
// takes it as absent, and the folder is listed again at the next walk.
enum class Kind : std::uint8_t { kFolder, kLink, kOther, kGone };

// A link's owner and text, read right after its folder was listed (a link cannot change in place).
struct LinkFacts {
  uid_t owner = 0;
  std::string text;
};

struct FolderRecord;

// One entry of a folder: a link with its facts, a folder with its record, a file with the last
// judgement its status needed (none while the status alone shows it is the user's own).
struct Node {
  std::string name;
  Kind kind = Kind::kOther;
  bool unread = false;      // a link just listed: its owner and text are yet to be read
  bool dirty = false;       // named by an event since it was last looked at
  bool many_names = false;  // a file that had other names elsewhere when it was last read
  int watch = -1;           // such a file's own watch; -1 none
  std::unique_ptr<LinkFacts> link;
  std::unique_ptr<FolderRecord> folder;
  std::unique_ptr<Judgement> judged;
};

struct FolderRecord {
  FolderRecord* parent = nullptr;
  std::string name;  // its name in its parent; "" for the tree's root
  platform::folders::EntryStamp stamp;
  bool settled = false;  // read well after its last change: its listing believed on its stamp
  bool listed = false;
  int error = 0;  // why it could not be opened or listed; the walk fails closed on it
  // Whether it may hold a default ACL, as its listing found: only then does its own judgement need
  // more than its status.
  bool default_acl = true;
  int watch = -1;                // its watch; -1 none
  bool watched_listing = false;  // listed, and its entries read, while its watch was in place
  bool dirty = true;             // its own status or its entries named by an event
  bool names_dirty = false;      // entries named by events since they were looked at
  // It, or something below it, was named by an event (or is new): a walk comes by it. A clean
  // subtree under a watched folder is passed whole.
  bool dirty_below = true;
  // An entry was gone or replaced when it was read after the listing (set by any of the threads
  // reading the entries): listed again at the next walk.
  std::atomic<bool> reread{false};
  std::unique_ptr<Judgement> judged;
  std::vector<Node> entries;  // by name

  FolderRecord() = default;
  FolderRecord(const FolderRecord&) = delete;
  FolderRecord& operator=(const FolderRecord&) = delete;
  // Takes the records below apart one at a time, however deep the tree.
  ~FolderRecord();

  Node* find(std::string_view entry);
};

// Marks the record, and every folder above it, for the next walk to come by.
void mark_for_walk(FolderRecord& record);

// Every record of the subtree under `top` (itself first), parents before what they hold, without
// recursion.
void for_each_record(FolderRecord& top, const std::function<void(FolderRecord&)>& visit);

// A file of the tree with other names elsewhere (pnpm hard-links every file of a package from its
// store) and no watch of its own (none left): a change made through another name is reported to no
// watch of the tree, so each walk reads its status afresh, by its path from the root.
struct ManyNamed {
  std::string path;
  FolderRecord* folder = nullptr;
  Node* node = nullptr;
};

struct TreeRecord {
  std::string real_root;
  std::unique_ptr<FolderRecord> root = std::make_unique<FolderRecord>();
  std::uint64_t used = 0;
  std::size_t entries = 0;            // counted at the last walk
  bool stale = true;                  // something was reported that the last result does not hold
  bool recheck_all = true;            // nothing may be believed: every part is looked at again once
  std::size_t unwatched = 0;          // folders no watch covers, looked at by every walk
  std::vector<ManyNamed> many_named;  // as the last walk found them, up to the entry it stopped at
  std::uint64_t generation = 0;       // the account database's, at the last walk
  std::optional<TreeWalk> last;       // the last walk's result
  // Where the links led at the last walk: the same at the next one when no folder was listed again.
  std::optional<std::vector<OutwardLink>> outward;
};

// The watches placed for the records of every remembered tree, and what the kernel reported about
// them, in one inotify instance.
class TreeWatches {
 public:
  // `budget`: how many watches it may hold; by default a share of the user's limit.
  explicit TreeWatches(std::optional<std::size_t> budget = std::nullopt);

  // Applies what was reported since the last walk to the records of `trees`: each record an event
  // names is looked at again by the next walk, and each tree it lies in is stale.
  void take(const std::vector<std::unique_ptr<TreeRecord>>& trees);

  // Places the watch of the folder `record` of `tree`, open as `fd`, before anything of it is read,
  // and sets `record.watch`; false when none can be had. Safe from several threads.
  bool watch_folder(TreeRecord& tree, FolderRecord& record, int fd);

  // Places the own watch of the file `node` of the folder `record` (open as `fd`), for a file with
  // other names elsewhere, and sets `node.watch`; false when none can be had. Safe from several
  // threads.
  bool watch_file(TreeRecord& tree, FolderRecord& record, Node& node, int fd);

  // True when the kernel reports the changes of the file system the folder open as `fd` (on the
  // device `dev`) lies on. Safe from several threads.
  bool reports_changes(dev_t dev, int fd);

  // Drops the watches of the records of the subtree under `top`, which are about to go. Safe from
  // several threads.
  void forget(FolderRecord& top);

  // Drops the folder's own watch (the folder was replaced by another). Safe from several threads.
  void forget_folder(FolderRecord& folder);

  // Drops the own watch of the file `node` of `folder`, which is about to go. Safe from several threads.
  void forget_file(FolderRecord& folder, Node& node);

 private:
  struct Watcher {
    TreeRecord* tree = nullptr;
    FolderRecord* folder = nullptr;
    std::string file;  // "" for the folder's own watch
  };
  void forget_one(int watch, const FolderRecord* folder, std::string_view file);

  std::mutex lock_;
  platform::folders::FolderWatches watches_;
  std::unordered_map<int, std::vector<Watcher>> watchers_;
};

// Appends `name` to the path `path` from a tree's root ("" for the root).
void append_name(std::string& path, std::string_view name);

// The path of the folder `record` from its tree's root ("" for the root).
std::string relative_path(const FolderRecord& record);

// Opens the folder `record` below the open root of its tree by descriptors, a few names at a time and
// never through a link, so that no length of its path limits it; the descriptor, or -errno.
int open_below(int root, const FolderRecord& record, int flags);

}  // namespace kovra::runtime::process::tree
