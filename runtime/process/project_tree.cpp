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
#include <thread>
#include <utility>

#include "core/tasks.hpp"

#include "platform/folders/accounts.hpp"
#include "platform/folders/entry_stamp.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
namespace folders = platform::folders;
using folders::EntryStamp;
using folders::stamp_of;
using folders::trusted_owner;

// A folder is believed on its stamp only when its change time lies this long before the moment it was
// read: file systems stamp changes with a coarse clock (one tick, or a whole second or two on some),
// so a change in the same tick right after the read would leave the stamp as it was.
constexpr time_t kTreeSettleSeconds = 2;
// As the kernel's own limit for the links of one path.
constexpr int kMostLinkHops = 40;
// How many trees (the projects, and the node_modules around them) are remembered.
constexpr std::size_t kRememberedTrees = 16;
// Folders deeper than this below a tree's root are not walked: no path a tool can name reaches them.
constexpr std::size_t kDeepestFolder = PATH_MAX / 2;
// The statuses of a large tree are read by up to this many threads side by side (the time goes into
// the system calls, not into this process), one more joining each time this many pieces of work wait.
constexpr std::size_t kMostLookers = 8;
constexpr std::size_t kTasksPerLooker = 2;
// A folder's files and links are looked at in runs of this many, so that a folder of a thousand links
// (pnpm's store) is shared out between the threads rather than read by one.
constexpr std::size_t kEntriesPerTask = 32;

// A judgement of one entry, with what it rests on.
struct Judgement {
  EntryStamp stamp;
  std::uint64_t generation = 0;
  std::optional<folders::FolderOpenness> why;
  int error = 0;
};

// kGone: an entry that was gone or replaced when it was read after its folder's listing; the walk
// takes it as absent, and the folder is listed again at the next walk.
enum class Kind : std::uint8_t { kFolder, kLink, kOther, kGone };

struct FolderRecord;

// One entry of a folder. A link keeps its text and its owner (read right after the folder was
// listed); a folder its record once walked; a file the last judgement its status needed.
struct Node {
  std::string name;
  Kind kind = Kind::kOther;
  bool unread = false;  // a link whose owner and text are yet to be read
  uid_t owner = 0;      // a link's
  std::string link;
  std::unique_ptr<FolderRecord> folder;
  std::unique_ptr<Judgement> judged;
};

struct FolderRecord {
  EntryStamp stamp;
  bool settled = false;
  bool listed = false;
  // An entry was gone or replaced when it was read after the listing (set by any of the threads
  // reading the entries): listed again at the next walk.
  std::atomic<bool> reread{false};
  std::uint64_t checked = 0;  // the walk that last looked at it
  // Whether it may hold a default ACL, as its listing found: only then does its own judgement need
  // more than its status.
  bool default_acl = true;
  std::unique_ptr<Judgement> judged;
  std::vector<Node> entries;  // by name
};

struct TreeRecord {
  std::string real_root;
  FolderRecord root;
  std::uint64_t used = 0;
  // Where the links led at the last walk: the same at the next one when no folder was listed again.
  std::optional<std::vector<OutwardLink>> outward;
};

Node* find_entry(FolderRecord& record, std::string_view name) {
  auto at = std::lower_bound(record.entries.begin(), record.entries.end(), name,
                             [](const Node& node, std::string_view n) { return node.name < n; });
  return at != record.entries.end() && at->name == name ? &*at : nullptr;
}

void append_name(std::string& path, std::string_view name) {
  if (!path.empty()) path += '/';
  path += name;
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  append_name(out, name);
  return out;
}

// The size of the blocks a folder's entries are read in.
constexpr std::size_t kListingBlock = 32 * 1024;
// The extended attribute that holds a folder's default ACL.
constexpr const char* kDefaultAclAttribute = "system.posix_acl_default";

// "." for the root, as the calls relative to the root's descriptor take it.
const char* at_tree_root(const std::string& rel) { return rel.empty() ? "." : rel.c_str(); }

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

// Where a link leads: nowhere, to a place in the tree (relative to its root, and what is there), or
// out of it (written out, the links beyond not yet followed).
struct LinkEnd {
  enum class Where { kNowhere, kInside, kOutside } where = Where::kNowhere;
  std::string rel;
  Kind kind = Kind::kFolder;
  fs::path leads_to;

  static LinkEnd inside(std::string rel, Kind kind) {
    return LinkEnd{Where::kInside, std::move(rel), kind, {}};
  }
  static LinkEnd outside(fs::path to) { return LinkEnd{Where::kOutside, {}, Kind::kOther, std::move(to)}; }
};

// True when what is left of a path names no further entry ("", "/", "./").
bool names_nothing_further(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '.'; }) &&
         rest.find("..") == std::string_view::npos;
}

// Where node_modules, a .bin or an @scope folder is looked for: a link standing there leads to what
// the package managers and Node read as a folder of packages or programs.
bool modules_place(std::string_view folder, std::string_view name) {
  if (name == "node_modules") return true;
  const std::size_t slash = folder.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  return parent == "node_modules" && (name == ".bin" || name.starts_with('@'));
}

// One walk over a remembered tree, in two parts. First every folder's stamp is looked at (a folder is
// listed again only when its stamp moved or was not yet believed) and every file's and link's status
// judged, by several threads for a large tree. Then, on the caller's thread, the tree is gone through
// in name order for the first entry someone else may change, and every link is followed; when no
// folder was listed again, each link leads where it led at the last walk.
class Walker {
 public:
  Walker(TreeRecord& tree, int root, const fs::path& real_root, folders::PlaceJudge& judge,
         std::uint64_t walk, timespec settle_before)
      : tree_(tree),
        root_(root),
        real_root_(real_root),
        judge_(judge),
        walk_(walk),
        settle_before_(settle_before),
        self_(::getuid()),
        generation_(folders::account_database_generation()) {}

  TreeWalk run() && {
    std::shared_ptr<pfs::UniqueFd> root_listed;
    if (!refresh(tree_.root, "", judge_, &root_listed)) return {};
    look_at_everything(std::move(root_listed));
    if (changed_.load()) tree_.outward.reset();
    std::string rel;
    visit(tree_.root, rel, 0);
    if (found_.open) return std::move(found_);
    if (tree_.outward) {
      found_.outward = *tree_.outward;
      return std::move(found_);
    }
    for (const LinkAt& link : links_) follow(link);
    tree_.outward = found_.outward;
    return std::move(found_);
  }

 private:
  // A link met in name order: its node, where it lies, and the length of its folder's part of that.
  struct LinkAt {
    const Node* node;
    std::string rel;
    std::size_t folder_length;
  };

  // A piece of the walk's first part: a folder to look at (`end` 0), or the entries [begin, end) of a
  // folder just looked at. `listed` holds the folder open when it was listed in this walk, so that its
  // entries are read by name in it rather than by their whole path.
  struct Task {
    FolderRecord* record;
    std::string rel;
    std::shared_ptr<pfs::UniqueFd> listed;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::shared_ptr<pfs::UniqueFd> parent;  // a folder's parent, open when it was just listed
  };

  bool settled(const struct stat& st) const {
    return st.st_ctim.tv_sec < settle_before_.tv_sec ||
           (st.st_ctim.tv_sec == settle_before_.tv_sec && st.st_ctim.tv_nsec < settle_before_.tv_nsec);
  }

  // Looks at the folder `rel` once per walk: lists it again unless its stamp is believed, and judges
  // it unless its judgement rests on the same stamp and accounts. False when no folder is there now.
  // Each record is looked at by one thread only. With `listed`, a folder listed now is handed back
  // open and its links are left for the caller to read (look_at_run); without, they are read here.
  bool refresh(FolderRecord& record, const std::string& rel, folders::PlaceJudge& judge,
               std::shared_ptr<pfs::UniqueFd>* listed = nullptr, int parent = -1) {
    if (record.checked == walk_) return record.listed;
    record.checked = walk_;
    struct stat st {};
    // A folder not yet listed is opened by its name in its parent, when that is open, and its status
    // read from it: one name looked up rather than its whole path, twice.
    pfs::UniqueFd opened;
    if (!record.listed && parent >= 0) {
      const std::size_t slash = rel.rfind('/');
      const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      opened.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (opened.valid() && ::fstat(opened.get(), &st) != 0) opened.reset();
    }
    if (!opened.valid() &&
        (::fstatat(root_, at_tree_root(rel), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))) {
      if (record.listed) changed_.store(true);
      record.listed = false;
      record.entries.clear();
      return false;
    }
    const EntryStamp stamp = stamp_of(st);
    if (!record.listed || !record.settled || record.reread.load() || !(record.stamp == stamp)) {
      changed_.store(true);
      record.stamp = stamp;
      record.settled = settled(st);
      pfs::UniqueFd fd = list(record, rel, std::move(opened));
      if (listed != nullptr) {
        *listed = std::make_shared<pfs::UniqueFd>(std::move(fd));
      } else if (fd.valid()) {
        look_at_run(record, rel, fd.get(), 0, record.entries.size(), judge, true);
      }
    }
    // The tree's root is judged by the caller, as a place around it.
    if (!rel.empty()) judge_entry(record.judged, rel, st, record.settled, judge, !record.default_acl);
    return true;
  }

  // The judgement of an entry, remembered by its stamp (once believed) and the accounts. A folder
  // known to hold no default ACL (`no_default_acl`) is settled by its status like a file.
  void judge_entry(std::unique_ptr<Judgement>& judged, const std::string& rel, const struct stat& st,
                   bool believed, folders::PlaceJudge& judge, bool no_default_acl = false) const {
    const EntryStamp stamp = stamp_of(st);
    if (judged && believed && judged->stamp == stamp && judged->generation == generation_) return;
    if ((!S_ISDIR(st.st_mode) || no_default_acl) && plainly_own(st, self_)) {
      judged.reset();
      return;
    }
    auto who = judge.entry(real_root_ / rel, st);
    judged = std::make_unique<Judgement>(
        Judgement{stamp, generation_, who ? std::move(*who) : std::nullopt, who ? 0 : who.error()});
  }

  static bool open(const Judgement* judged) {
    return judged != nullptr && (judged->why || judged->error != 0);
  }

  // One entry of a folder being listed (`fd`): its kind (a link's owner and text are read after the
  // listing, by look_at_run).
  static void add_entry(FolderRecord& record, int fd, const dirent64& item) {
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
    record.entries.push_back(std::move(node));
  }

  // Reads every entry of the folder, and hands the folder back open (not valid when it could not be
  // opened). Records of sub-folders are kept for the names that are still folders, so their own
  // stamps decide whether they are read again. A folder that cannot be read is left empty and
  // unbelieved, so it is tried again at the next walk; what cannot be read is not read by the tools
  // either.
  pfs::UniqueFd list(FolderRecord& record, const std::string& rel, pfs::UniqueFd opened) const {
    std::vector<Node> before = std::move(record.entries);
    record.entries.clear();
    record.listed = true;
    record.reread.store(false);
    int fd = opened.release();
    if (fd < 0) {
      const std::string beneath = rel.empty() ? std::string(".") : "./" + rel;
      fd = pfs::real_syscalls().open_at(root_, beneath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                        pfs::kResolveNoLinks);
      if (fd < 0 && errno == ENOSYS)
        fd = ::openat(root_, at_tree_root(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
      record.settled = false;
      record.default_acl = true;
      return pfs::UniqueFd();
    }
    pfs::UniqueFd folder(fd);
    // Read from the open folder rather than by its path, which the system would walk again: setting
    // or removing a default ACL moves the folder's change time, so this holds while its stamp does.
    const ssize_t acl_size = ::fgetxattr(fd, kDefaultAclAttribute, nullptr, 0);
    record.default_acl = acl_size >= 0 || (errno != ENODATA && errno != ENOTSUP);
    // The entries are read in blocks straight from the folder (readdir's own stream would cost two
    // more system calls per folder, and a walk lists thousands).
    alignas(dirent64) char block[kListingBlock];
    for (;;) {
      const ssize_t got = ::getdents64(fd, block, sizeof block);
      if (got <= 0) {
        if (got < 0) record.settled = false;  // read again at the next walk
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* item = reinterpret_cast<const dirent64*>(block + at);
        at += item->d_reclen;
        add_entry(record, fd, *item);
      }
    }
    std::sort(record.entries.begin(), record.entries.end(),
              [](const Node& a, const Node& b) { return a.name < b.name; });
    for (Node& node : record.entries) {
      if (node.kind != Kind::kFolder) continue;
      auto at = std::lower_bound(before.begin(), before.end(), node.name,
                                 [](const Node& n, const std::string& name) { return n.name < name; });
      if (at != before.end() && at->name == node.name && at->kind == Kind::kFolder)
        node.folder = std::move(at->folder);
    }
    return folder;
  }

  // A folder looked at: its sub-folders handed back, to be looked at in turn, and its other entries
  // looked at in runs of kEntriesPerTask, all but the last handed back to be shared out.
  void look_at_folder(Task& task, folders::PlaceJudge& judge, std::vector<Task>& below) const {
    FolderRecord& record = *task.record;
    const int fd = task.listed && task.listed->valid() ? task.listed->get() : -1;
    std::size_t run_begin = 0;
    std::size_t in_run = 0;
    for (std::size_t i = 0; i < record.entries.size(); ++i) {
      Node& node = record.entries[i];
      if (node.kind == Kind::kFolder) {
        if (!node.folder) node.folder = std::make_unique<FolderRecord>();
        below.push_back(Task{node.folder.get(), child_path(task.rel, node.name), nullptr, 0, 0, task.listed});
        continue;
      }
      if (++in_run < kEntriesPerTask) continue;
      below.push_back(Task{&record, task.rel, task.listed, run_begin, i + 1});
      run_begin = i + 1;
      in_run = 0;
    }
    if (in_run > 0) look_at_run(record, task.rel, fd, run_begin, record.entries.size(), judge);
  }

  // The files and links among the entries [begin, end) of a folder: a link just listed has its owner
  // and text read; each file's status is read and judged, and each link of another owner's. `fd`: the
  // folder, open when it was just listed (its entries are read by name in it), else -1 (they are
  // reached from the root). `links_only`: the files are left alone.
  void look_at_run(FolderRecord& record, const std::string& rel, int fd, std::size_t begin, std::size_t end,
                   folders::PlaceJudge& judge, bool links_only = false) const {
    for (std::size_t i = begin; i < end; ++i) {
      Node& node = record.entries[i];
      if (node.kind == Kind::kFolder || node.kind == Kind::kGone) continue;
      if (links_only && node.kind != Kind::kLink) continue;
      const std::string path = child_path(rel, node.name);
      const int at = fd >= 0 ? fd : root_;
      const char* name = fd >= 0 ? node.name.c_str() : path.c_str();
      struct stat st {};
      if (node.unread) {
        node.unread = false;
        std::optional<std::string> text;
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
            !(text = link_text(at, name))) {
          // Replaced since the folder was listed: read again at the next walk.
          node.kind = Kind::kGone;
          record.reread.store(true);
          continue;
        }
        node.owner = st.st_uid;
        node.link = std::move(*text);
        // A link of this user's or root's is theirs; another user's is judged by its status.
        if (trusted_owner(node.owner, self_))
          node.judged.reset();
        else
          judge_entry(node.judged, path, st, false, judge);
        continue;
      }
      if (links_only) continue;
      if (node.kind == Kind::kLink && trusted_owner(node.owner, self_)) {
        node.judged.reset();
        continue;
      }
      // Gone or replaced since the folder was listed: its folder's stamp moved, and the next walk
      // reads it again.
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
          (node.kind == Kind::kLink) != S_ISLNK(st.st_mode)) {
        node.judged.reset();
        continue;
      }
      judge_entry(node.judged, path, st, node.kind != Kind::kLink && settled(st), judge);
    }
  }

  // The first part of the walk: every folder of the tree looked at and every file judged, starting
  // from the root (`root_listed`: the root, open when it was just listed). The pieces of work wait in
  // one list; the caller takes them one by one, and another thread joins for each further
  // kTasksPerLooker pieces waiting, up to kMostLookers in all.
  void look_at_everything(std::shared_ptr<pfs::UniqueFd> root_listed) {
    std::mutex mutex;
    std::condition_variable more;
    std::vector<Task> waiting;
    std::size_t busy = 0;
    std::function<void(folders::PlaceJudge&)> look;
    // Dropped before `look`, which each one runs: dropping waits for a looker that has begun.
    std::vector<std::unique_ptr<core::BesideCaller<bool>>> lookers;
    look = [&](folders::PlaceJudge& judge) {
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
        if (task.end != 0) {
          const int fd = task.listed && task.listed->valid() ? task.listed->get() : -1;
          look_at_run(*task.record, task.rel, fd, task.begin, task.end, judge);
        } else {
          const std::size_t depth =
              static_cast<std::size_t>(std::count(task.rel.begin(), task.rel.end(), '/'));
          const int parent = task.parent && task.parent->valid() ? task.parent->get() : -1;
          if ((task.rel.empty() || refresh(*task.record, task.rel, judge, &task.listed, parent)) &&
              depth <= kDeepestFolder)
            look_at_folder(task, judge, below);
        }
        task = Task{};
        lock.lock();
        --busy;
        for (Task& piece : below) waiting.push_back(std::move(piece));
        if (waiting.size() > kTasksPerLooker * (lookers.size() + 1) && lookers.size() + 1 < kMostLookers) {
          lookers.push_back(std::make_unique<core::BesideCaller<bool>>([&] {
            folders::PlaceJudge own;
            look(own);
            return true;
          }));
        }
        more.notify_all();
      }
    };
    {
      std::lock_guard lock(mutex);
      waiting.push_back(Task{&tree_.root, std::string(), std::move(root_listed), 0, 0});
    }
    look(judge_);
    for (auto& looker : lookers) looker->get();
  }

  // Where `text` leads when read in the folder `from`, as the system resolves it: each name through the
  // records of the folders on the way, each link on it followed, ".." taken from the real folder
  // reached so far.
  LinkEnd resolve(std::string_view from, std::string_view text, int& hops) {
    if (++hops > kMostLinkHops) return {};
    std::string at;
    std::string_view rest = text;
    if (text.starts_with('/')) {
      // An absolute link that names a place in the tree by its real path is followed there; any other
      // is judged where it leads.
      const std::string& root = real_root_.native();
      const bool in_root = text == root || (text.starts_with(root) && text.size() > root.size() &&
                                            (text[root.size()] == '/' || root == "/"));
      if (!in_root || text.find("/..") != std::string_view::npos) return LinkEnd::outside(fs::path(text));
      rest.remove_prefix(root.size());
    } else {
      at.assign(from);
    }
    FolderRecord* here = nullptr;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return LinkEnd::outside(real_root_.parent_path() / std::string(rest));
        const std::size_t up = at.rfind('/');
        at.resize(up == std::string::npos ? 0 : up);
        here = nullptr;
        continue;
      }
      if (here == nullptr) here = record_at(at);
      if (here == nullptr) return {};
      Node* node = find_entry(*here, name);
      if (node == nullptr) return {};
      switch (node->kind) {
        case Kind::kFolder: {
          if (!node->folder) node->folder = std::make_unique<FolderRecord>();
          append_name(at, name);
          if (!refresh(*node->folder, at, judge_)) return {};
          here = node->folder.get();
          continue;
        }
        case Kind::kGone:
          return {};
        case Kind::kOther:
          if (!names_nothing_further(rest)) return {};
          append_name(at, name);
          return LinkEnd::inside(std::move(at), Kind::kOther);
        case Kind::kLink: {
          LinkEnd through = resolve(at, node->link, hops);
          if (through.where == LinkEnd::Where::kNowhere) return through;
          if (through.where == LinkEnd::Where::kOutside) {
            if (!names_nothing_further(rest)) through.leads_to /= std::string(rest);
            return through;
          }
          if (through.kind == Kind::kFolder) {
            at = std::move(through.rel);
            here = nullptr;
            continue;
          }
          if (names_nothing_further(rest)) return through;
          return {};
        }
      }
    }
    return LinkEnd::inside(std::move(at), Kind::kFolder);
  }

  // The folder record at `rel` (a real path relative to the root), looked at for this walk; null when
  // no folder is there.
  FolderRecord* record_at(const std::string& rel) {
    FolderRecord* record = &tree_.root;
    std::size_t from = 0;
    while (from < rel.size()) {
      const std::size_t slash = std::min(rel.find('/', from), rel.size());
      Node* node = find_entry(*record, std::string_view(rel).substr(from, slash - from));
      if (node == nullptr || node->kind != Kind::kFolder) return nullptr;
      if (!node->folder) node->folder = std::make_unique<FolderRecord>();
      // Looked at already in this walk (all but the deepest folders): no path to write out.
      const bool there = node->folder->checked == walk_
                             ? node->folder->listed
                             : refresh(*node->folder, rel.substr(0, slash), judge_);
      if (!there) return nullptr;
      record = node->folder.get();
      from = slash + 1;
    }
    return record;
  }

  // Every entry in name order, folders before what they hold: the first one someone else may change
  // ends the walk; each link is noted, to be followed.
  void visit(FolderRecord& record, std::string& rel, std::size_t depth) {
    if (depth > kDeepestFolder) return;
    for (Node& node : record.entries) {
      if (found_.open) return;
      const std::size_t length = rel.size();
      if (!rel.empty()) rel += '/';
      rel += node.name;
      if (node.kind == Kind::kFolder) {
        if (node.folder && node.folder->listed && node.folder->checked == walk_) {
          if (open(node.folder->judged.get()))
            found_.open =
                OpenEntry{rel, TreeEntryKind::kFolder, node.folder->judged->why, node.folder->judged->error};
          else
            visit(*node.folder, rel, depth + 1);
        }
      } else if (open(node.judged.get())) {
        found_.open = OpenEntry{rel, node.kind == Kind::kLink ? TreeEntryKind::kLink : TreeEntryKind::kFile,
                                node.judged->why, node.judged->error};
      } else if (node.kind == Kind::kLink) {
        links_.push_back(LinkAt{&node, rel, length});
      }
      rel.resize(length);
    }
  }

  // A link followed from its folder: handed back when its way leaves the tree.
  void follow(const LinkAt& link) {
    const std::string_view folder = std::string_view(link.rel).substr(0, link.folder_length);
    int hops = 0;
    LinkEnd end = resolve(folder, link.node->link, hops);
    if (end.where == LinkEnd::Where::kOutside)
      found_.outward.push_back(
          OutwardLink{link.rel, std::move(end.leads_to), modules_place(folder, link.node->name)});
  }

  TreeRecord& tree_;
  int root_;
  const fs::path& real_root_;
  folders::PlaceJudge& judge_;
  std::uint64_t walk_;
  timespec settle_before_;
  uid_t self_;
  std::uint64_t generation_;
  std::atomic<bool> changed_{false};
  std::vector<LinkAt> links_;
  TreeWalk found_;
};

}  // namespace

struct TreeMemory::State {
  std::vector<std::unique_ptr<TreeRecord>> trees;
  std::uint64_t clock = 0;

  TreeRecord& tree(const std::string& real_root) {
    ++clock;
    auto found = std::find_if(trees.begin(), trees.end(), [&](const std::unique_ptr<TreeRecord>& t) {
      return t->real_root == real_root;
    });
    if (found == trees.end()) {
      if (trees.size() >= kRememberedTrees) {
        trees.erase(std::min_element(trees.begin(), trees.end(),
                                     [](const auto& a, const auto& b) { return a->used < b->used; }));
      }
      trees.push_back(std::make_unique<TreeRecord>());
      trees.back()->real_root = real_root;
      found = trees.end() - 1;
    }
    (*found)->used = clock;
    return **found;
  }
};

TreeMemory::TreeMemory() : state_(std::make_unique<State>()) {}
TreeMemory::~TreeMemory() = default;

TreeWalk walk_tree(const fs::path& real_root, folders::PlaceJudge& judge, TreeMemory& memory) {
  pfs::UniqueFd root(::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return {};
  TreeMemory::State& state = memory.state();
  TreeRecord& tree = state.tree(real_root.native());
  timespec settle_before{};
  ::clock_gettime(CLOCK_REALTIME, &settle_before);
  settle_before.tv_sec -= kTreeSettleSeconds;
  return Walker(tree, root.get(), real_root, judge, state.clock, settle_before).run();
}

}  // namespace kovra::runtime::process
