#include "runtime/process/project_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
namespace folders = platform::folders;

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

// What an entry was when it was read.
struct EntryStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  time_t ctime_s = 0;
  long ctime_ns = 0;
  bool operator==(const EntryStamp&) const = default;
};

EntryStamp stamp_of(const struct stat& st) {
  return EntryStamp{st.st_dev, st.st_ino,         st.st_mode,        st.st_uid,
                    st.st_gid, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// A judgement of one entry, with what it rests on.
struct Judgement {
  EntryStamp stamp;
  std::uint64_t generation = 0;
  std::optional<folders::FolderOpenness> why;
  int error = 0;
};

enum class Kind : std::uint8_t { kFolder, kLink, kOther };

struct FolderRecord;

// One entry of a folder. A link keeps its text and its owner (read when the folder was listed); a
// folder its record once walked; a file the last judgement its status needed.
struct Node {
  std::string name;
  Kind kind = Kind::kOther;
  uid_t owner = 0;  // a link's
  std::string link;
  std::unique_ptr<FolderRecord> folder;
  std::unique_ptr<Judgement> judged;
};

struct FolderRecord {
  EntryStamp stamp;
  bool settled = false;
  bool listed = false;
  std::uint64_t checked = 0;  // the walk that last looked at it
  std::unique_ptr<Judgement> judged;
  std::vector<Node> entries;  // by name
};

struct TreeRecord {
  std::string real_root;
  FolderRecord root;
  std::uint64_t used = 0;
};

Node* find_entry(FolderRecord& record, std::string_view name) {
  auto at = std::lower_bound(record.entries.begin(), record.entries.end(), name,
                             [](const Node& node, std::string_view n) { return node.name < n; });
  return at != record.entries.end() && at->name == name ? &*at : nullptr;
}

std::string child_path(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

// "." for the root, as the calls relative to the root's descriptor take it.
const char* at_tree_root(const std::string& rel) { return rel.empty() ? "." : rel.c_str(); }

bool trusted_owner(uid_t owner) { return owner == ::getuid() || owner == 0; }

// True when the status alone shows that no one else may change the entry: this user's or root's, and
// no write for its group (whose bits also cap every ACL entry) or for everyone. A folder's default ACL
// is not shown by its status.
bool plainly_own(const struct stat& st) {
  return trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

// One walk over a remembered tree: every folder's stamp looked at once, a folder listed again only
// when its stamp moved or was not yet believed, every file's status read, every link followed.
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
        generation_(folders::account_database_generation()) {}

  TreeWalk run() && {
    if (refresh(tree_.root, "")) {
      std::string rel;
      visit(tree_.root, rel, 0);
    }
    return std::move(found_);
  }

 private:
  bool settled(const struct stat& st) const {
    return st.st_ctim.tv_sec < settle_before_.tv_sec ||
           (st.st_ctim.tv_sec == settle_before_.tv_sec && st.st_ctim.tv_nsec < settle_before_.tv_nsec);
  }

  // Looks at the folder `rel` once per walk: lists it again unless its stamp is believed, and judges
  // it unless its judgement rests on the same stamp and accounts. False when no folder is there now.
  bool refresh(FolderRecord& record, const std::string& rel) {
    if (record.checked == walk_) return record.listed;
    record.checked = walk_;
    struct stat st {};
    if (::fstatat(root_, at_tree_root(rel), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      record.listed = false;
      record.entries.clear();
      return false;
    }
    const EntryStamp stamp = stamp_of(st);
    if (!record.listed || !record.settled || !(record.stamp == stamp)) {
      record.stamp = stamp;
      record.settled = settled(st);
      list(record, rel);
    }
    // The tree's root is judged by the caller, as a place around it.
    if (!rel.empty()) judge(record.judged, rel, st, record.settled);
    return true;
  }

  // The judgement of an entry, remembered by its stamp (once believed) and the accounts.
  void judge(std::unique_ptr<Judgement>& judged, const std::string& rel, const struct stat& st,
             bool believed) {
    const EntryStamp stamp = stamp_of(st);
    if (judged && believed && judged->stamp == stamp && judged->generation == generation_) return;
    if (!S_ISDIR(st.st_mode) && plainly_own(st)) {
      judged.reset();
      return;
    }
    auto who = judge_.entry(real_root_ / rel, st);
    if (who && !*who && !S_ISDIR(st.st_mode) && believed) {
      // Remembered only where asking took more than the status.
      judged = std::make_unique<Judgement>(Judgement{stamp, generation_, std::nullopt, 0});
      return;
    }
    judged = std::make_unique<Judgement>(
        Judgement{stamp, generation_, who ? std::move(*who) : std::nullopt, who ? 0 : who.error()});
  }

  void report_open(const std::string& rel, TreeEntryKind kind, const Judgement& judged) {
    if (found_.open) return;
    found_.open = OpenEntry{rel, kind, judged.why, judged.error};
  }

  bool open(const Judgement* judged) const {
    return judged != nullptr && (judged->why || judged->error != 0);
  }

  // Reads every entry of the folder. Records of sub-folders are kept for the names that are still
  // folders, so their own stamps decide whether they are read again. A folder that cannot be read is
  // left empty and unbelieved, so it is tried again at the next walk; what cannot be read is not read
  // by the tools either.
  void list(FolderRecord& record, const std::string& rel) {
    std::vector<Node> before = std::move(record.entries);
    record.entries.clear();
    record.listed = true;
    const std::string beneath = rel.empty() ? std::string(".") : "./" + rel;
    int fd = pfs::real_syscalls().open_at(root_, beneath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                          pfs::kResolveNoLinks);
    if (fd < 0 && errno == ENOSYS)
      fd = ::openat(root_, at_tree_root(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
      if (fd >= 0) ::close(fd);
      record.settled = false;
      return;
    }
    while (const dirent* item = ::readdir(listing)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      Node node;
      node.name = std::string(name);
      unsigned char type = item->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN || type == DT_LNK) {
        if (::fstatat(::dirfd(listing), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK) {
        auto text = link_text(::dirfd(listing), item->d_name);
        if (!text) {
          record.settled = false;  // replaced while being read: read again at the next walk
          continue;
        }
        node.kind = Kind::kLink;
        node.owner = st.st_uid;
        node.link = std::move(*text);
      } else if (type == DT_DIR) {
        node.kind = Kind::kFolder;
      }
      record.entries.push_back(std::move(node));
    }
    ::closedir(listing);
    std::sort(record.entries.begin(), record.entries.end(),
              [](const Node& a, const Node& b) { return a.name < b.name; });
    for (Node& node : record.entries) {
      if (node.kind != Kind::kFolder) continue;
      Node* old = nullptr;
      auto at = std::lower_bound(before.begin(), before.end(), node.name,
                                 [](const Node& n, const std::string& name) { return n.name < name; });
      if (at != before.end() && at->name == node.name) old = &*at;
      if (old != nullptr && old->kind == Kind::kFolder) node.folder = std::move(old->folder);
    }
  }

  // The folder record at `rel` (a real path relative to the root), looked at for this walk; null when
  // no folder is there.
  FolderRecord* record_at(const std::string& rel) {
    FolderRecord* record = &tree_.root;
    if (!refresh(*record, "")) return nullptr;
    std::size_t from = 0;
    while (from < rel.size()) {
      const std::size_t slash = std::min(rel.find('/', from), rel.size());
      Node* node = find_entry(*record, std::string_view(rel).substr(from, slash - from));
      if (node == nullptr || node->kind != Kind::kFolder) return nullptr;
      if (!node->folder) node->folder = std::make_unique<FolderRecord>();
      if (!refresh(*node->folder, rel.substr(0, slash))) return nullptr;
      record = node->folder.get();
      from = slash + 1;
    }
    return record;
  }

  // Where `text` leads when read in the folder `from`, as the system resolves it: each name through the
  // records of the folders on the way, each link on it followed, ".." taken from the real folder
  // reached so far.
  LinkEnd resolve(const std::string& from, std::string_view text, int& hops) {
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
      at = from;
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
        at = up == std::string::npos ? std::string() : at.substr(0, up);
        here = nullptr;
        continue;
      }
      if (here == nullptr) here = record_at(at);
      if (here == nullptr) return {};
      Node* node = find_entry(*here, name);
      if (node == nullptr) return {};
      std::string next = child_path(at, name);
      switch (node->kind) {
        case Kind::kFolder: {
          if (!node->folder) node->folder = std::make_unique<FolderRecord>();
          if (!refresh(*node->folder, next)) return {};
          here = node->folder.get();
          at = std::move(next);
          continue;
        }
        case Kind::kOther:
          if (names_nothing_further(rest)) return LinkEnd::inside(std::move(next), Kind::kOther);
          return {};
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

  // Every entry of a folder, in name order: each folder walked, each file judged by its status as it
  // is now, each link judged by its owner and followed.
  void visit(FolderRecord& record, std::string& rel, std::size_t depth) {
    if (depth > kDeepestFolder) return;
    for (Node& node : record.entries) {
      if (found_.open) return;
      const std::size_t length = rel.size();
      if (!rel.empty()) rel += '/';
      rel += node.name;
      switch (node.kind) {
        case Kind::kFolder:
          if (!node.folder) node.folder = std::make_unique<FolderRecord>();
          if (refresh(*node.folder, rel)) {
            if (open(node.folder->judged.get())) {
              report_open(rel, TreeEntryKind::kFolder, *node.folder->judged);
            } else {
              visit(*node.folder, rel, depth + 1);
            }
          }
          break;
        case Kind::kLink:
          visit_link(node, rel, length);
          break;
        case Kind::kOther:
          visit_file(node, rel);
          break;
      }
      rel.resize(length);
    }
  }

  void visit_file(Node& node, const std::string& rel) {
    struct stat st {};
    // Gone or replaced since the folder was listed: its folder's stamp moved, and the next walk reads it.
    if (::fstatat(root_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
        S_ISLNK(st.st_mode))
      return;
    judge(node.judged, rel, st, settled(st));
    if (open(node.judged.get())) report_open(rel, TreeEntryKind::kFile, *node.judged);
  }

  // A link: another user's link is theirs to replace through no folder of ours only where they may
  // write its folder, but a chain through their link is as they made it, so its owner counts; then it
  // is followed, and handed back when its way leaves the tree.
  void visit_link(Node& node, const std::string& rel, std::size_t folder_length) {
    if (!trusted_owner(node.owner)) {
      struct stat st {};
      if (::fstatat(root_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        judge(node.judged, rel, st, false);
        if (open(node.judged.get())) {
          report_open(rel, TreeEntryKind::kLink, *node.judged);
          return;
        }
      }
    }
    const std::string folder = rel.substr(0, folder_length);
    int hops = 0;
    LinkEnd end = resolve(folder, node.link, hops);
    if (end.where == LinkEnd::Where::kOutside)
      found_.outward.push_back(OutwardLink{rel, std::move(end.leads_to), modules_place(folder, node.name)});
  }

  TreeRecord& tree_;
  int root_;
  const fs::path& real_root_;
  folders::PlaceJudge& judge_;
  std::uint64_t walk_;
  timespec settle_before_;
  std::uint64_t generation_;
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
