#include "runtime/process/module_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/process/workspace_patterns.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace pfs = platform::fs;
namespace folders = platform::folders;

// A folder is believed on its stamp only when its change time lies this long before the moment it
// was read: file systems stamp changes with a coarse clock (one tick, or a whole second or two on
// some), so a change in the same tick right after the read would leave the stamp as it was.
constexpr time_t kSettleSeconds = 2;
// As the kernel's own limit for the links of one path.
constexpr int kMaxLinkHops = 40;
// How many projects, and step folders per project, are remembered.
constexpr std::size_t kRememberedRoots = 8;
constexpr std::size_t kRememberedStarts = 8;
// Folders whose statuses one slice of a remembered walk's check looks at, at least, and how many
// slices at most look at them side by side.
constexpr std::size_t kStatusesPerSlice = 400;
constexpr std::size_t kMostSlices = 4;
// A "**" of a workspace pattern goes no deeper than this below where it stands.
constexpr int kMaxPatternDepth = 16;
// A workspace file larger than this is no workspace file (npm's own limit is far below it).
constexpr std::size_t kMaxWorkspaceFile = std::size_t{1} << 20;

// What a folder (or a file) was when it was read; a missing one is all zero.
struct FolderStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  time_t ctime_s = 0;
  long ctime_ns = 0;
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp folder_stamp_of(const struct stat& st) {
  return FolderStamp{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

enum class EntryKind : std::uint8_t { kAbsent, kFolder, kLink, kOther };

struct FolderEntry {
  EntryKind kind = EntryKind::kAbsent;
  std::string target;  // a link's text
};

EntryKind entry_kind_of(mode_t mode) {
  return S_ISLNK(mode) ? EntryKind::kLink : S_ISDIR(mode) ? EntryKind::kFolder : EntryKind::kOther;
}

struct FolderRecord {
  bool read = false;  // false for a record made but never filled
  FolderStamp stamp;
  bool settled = false;  // believed on its stamp at the next check
  bool listed = false;   // `entries` holds every entry; else only the names looked up
  std::map<std::string, FolderEntry, std::less<>> entries;
  bool judged = false;  // who else may change it was asked
  std::optional<OpenModuleFolder> open;
};

// What one walk found for a step folder, and the stamps of everything it read.
struct WalkVerdict {
  std::string start;
  std::vector<std::pair<std::string, FolderStamp>> consulted;
  bool settled = true;
  ModuleLinks found;
  std::uint64_t used = 0;
};

struct ProjectModules {
  std::string real_root;
  std::unordered_map<std::string, FolderRecord> folders;
  std::vector<WalkVerdict> verdicts;
  std::uint64_t used = 0;
};

std::string child_of(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

// "." for the root, as the calls relative to the root's descriptor take it.
const char* at_root(const std::string& rel) { return rel.empty() ? "." : rel.c_str(); }

FolderStamp folder_stamp_now(int root, const std::string& rel) {
  struct stat st {};
  if (::fstatat(root, at_root(rel), &st, AT_SYMLINK_NOFOLLOW) != 0) return FolderStamp{};
  return folder_stamp_of(st);
}

bool earlier_than(const timespec& time, const timespec& limit) {
  return time.tv_sec < limit.tv_sec || (time.tv_sec == limit.tv_sec && time.tv_nsec < limit.tv_nsec);
}

std::optional<std::string> link_text_at(int folder, const char* name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Where a name leads: nowhere, to a place in the project (a real path relative to the root, and
// what is there), or out of it (written out, the links beyond not yet followed).
struct LinkEnd {
  enum class Where { kNowhere, kInside, kOutside } where = Where::kNowhere;
  std::string rel;
  EntryKind kind = EntryKind::kFolder;
  fs::path leads_to;

  static LinkEnd inside(std::string rel, EntryKind kind) {
    return LinkEnd{Where::kInside, std::move(rel), kind, {}};
  }
  static LinkEnd outside(fs::path to) {
    return LinkEnd{Where::kOutside, {}, EntryKind::kOther, std::move(to)};
  }
};

// True when what is left of a path names no further folder ("", "/", "./").
bool names_nothing_more(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '.'; }) &&
         rest.find("..") == std::string_view::npos;
}

// One walk over the project's node_modules, reading each folder once and reusing what the memory
// holds for a folder whose stamp is unchanged and settled.
class ModuleWalk {
 public:
  ModuleWalk(ProjectModules& memory, int root, const fs::path& real_root, timespec settle_before)
      : memory_(memory), root_(root), real_root_(real_root), settle_before_(settle_before) {}

  void from(const std::string& start) {
    // npm puts the node_modules/.bin of the step's folder and of every folder up to the root on a
    // script's PATH, and Node looks for modules in each of them.
    int hops = 0;
    const LinkEnd folder = resolve("", start, hops);
    std::string rel =
        folder.where == LinkEnd::Where::kInside && folder.kind == EntryKind::kFolder ? folder.rel : "";
    for (;;) {
      visit_package(rel);
      if (rel.empty()) break;
      const std::size_t slash = rel.rfind('/');
      rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    }
    // A step at the root may run every workspace member's script (npm run build --workspaces,
    // pnpm -r run build), each with its own node_modules.
    for (const std::string& member : workspace_members()) visit_package(member);
  }

  WalkVerdict verdict(std::string start) && {
    WalkVerdict out;
    out.start = std::move(start);
    out.consulted = std::move(consulted_);
    out.settled = settled_;
    out.found = std::move(found_);
    return out;
  }

 private:
  enum class Role { kPackage, kProgram, kModules };

  bool settled(const struct stat& st) const { return earlier_than(st.st_ctim, settle_before_); }

  void consult(const std::string& rel, const struct stat& st) {
    consulted_.emplace_back(rel, folder_stamp_of(st));
    settled_ = settled_ && settled(st);
  }

  // The record of the folder `rel`, checked against the folder as it is now (once per walk); null
  // when there is no folder there.
  FolderRecord* folder(const std::string& rel) {
    if (auto seen = seen_.find(rel); seen != seen_.end()) return seen->second;
    struct stat st {};
    if (::fstatat(root_, at_root(rel), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      seen_.emplace(rel, nullptr);
      return nullptr;
    }
    FolderRecord& record = memory_.folders[rel];
    const FolderStamp stamp = folder_stamp_of(st);
    if (!record.read || !record.settled || !(record.stamp == stamp)) {
      record = FolderRecord{};
      record.read = true;
      record.stamp = stamp;
      record.settled = settled(st);
    }
    consult(rel, st);
    if (!record.judged && !rel.empty()) judge(record, rel, st);
    if (record.open && !found_.open_folder) found_.open_folder = record.open;
    seen_.emplace(rel, &record);
    return &record;
  }

  // Who besides the user and root may change a folder of the walk. Only the folder's owner and the
  // write bits of its group and of others can let them (an access ACL's named entries are capped by
  // the group bits, which then hold its mask), so the full judgement is asked only when one of
  // those allows it.
  void judge(FolderRecord& record, const std::string& rel, const struct stat& st) {
    record.judged = true;
    const bool maybe = (st.st_uid != ::getuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!maybe) return;
    auto who = folders::who_else_may_change(real_root_ / rel);
    if (!who) {
      record.open = OpenModuleFolder{rel, std::nullopt, who.error()};
    } else if (*who) {
      record.open = OpenModuleFolder{rel, std::move(**who), 0};
    }
  }

  const FolderEntry& entry(FolderRecord& record, const std::string& rel, std::string_view name) {
    static const FolderEntry kNone;
    if (auto found = record.entries.find(name); found != record.entries.end()) return found->second;
    if (record.listed) return kNone;
    FolderEntry made;
    const std::string path = child_of(rel, name);
    struct stat st {};
    if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      made.kind = entry_kind_of(st.st_mode);
      if (made.kind == EntryKind::kLink) {
        auto target = link_text_at(root_, path.c_str());
        if (!target)
          made.kind = EntryKind::kAbsent;  // replaced while being read: the next walk reads it again
        else
          made.target = std::move(*target);
      }
    }
    return record.entries.emplace(std::string(name), std::move(made)).first->second;
  }

  // Reads every entry of the folder, once per stamp. A folder that cannot be read is left empty and
  // unbelieved, so it is tried again at the next check; what cannot be read is not read by the tool
  // either.
  void list(FolderRecord& record, const std::string& rel) {
    if (record.listed) return;
    record.listed = true;
    record.entries.clear();
    const std::string beneath = rel.empty() ? std::string(".") : "./" + rel;
    int fd = pfs::real_syscalls().open_at(root_, beneath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
                                          pfs::kResolveNoLinks);
    if (fd < 0 && errno == ENOSYS) fd = ::openat(root_, at_root(rel), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      record.settled = false;
      settled_ = false;
      return;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      pfs::UniqueFd close(fd);
      record.settled = false;
      settled_ = false;
      return;
    }
    while (const dirent* item = ::readdir(listing)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      FolderEntry made;
      if (item->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(listing), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        made.kind = entry_kind_of(st.st_mode);
      } else {
        made.kind = item->d_type == DT_LNK   ? EntryKind::kLink
                    : item->d_type == DT_DIR ? EntryKind::kFolder
                                             : EntryKind::kOther;
      }
      if (made.kind == EntryKind::kLink) {
        auto target = link_text_at(::dirfd(listing), item->d_name);
        if (!target) continue;
        made.target = std::move(*target);
      }
      record.entries.emplace(std::string(name), std::move(made));
    }
    ::closedir(listing);
  }

  // Where `text` leads when read in the folder `from`, as the system resolves it: each name through
  // the records of the folders on the way, each link on it followed, ".." taken from the real folder
  // reached so far.
  LinkEnd resolve(const std::string& from, const std::string& text, int& hops) {
    if (++hops > kMaxLinkHops) return {};
    std::string at;
    std::string_view rest = text;
    if (text.starts_with('/')) {
      // An absolute link that names a place in the project by its real path is followed there; any
      // other is judged where it ends.
      const std::string& root = real_root_.native();
      const bool in_root = text == root || (text.starts_with(root) && text.size() > root.size() &&
                                            (text[root.size()] == '/' || root == "/"));
      if (!in_root || text.find("/..") != std::string::npos) return LinkEnd::outside(fs::path(text));
      rest.remove_prefix(root.size());
    } else {
      at = from;
    }
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (at.empty()) return LinkEnd::outside(real_root_.parent_path() / std::string(rest));
        const std::size_t up = at.rfind('/');
        at = up == std::string::npos ? std::string() : at.substr(0, up);
        continue;
      }
      FolderRecord* parent = folder(at);
      if (parent == nullptr) return {};
      const FolderEntry found = entry(*parent, at, name);
      std::string here = child_of(at, name);
      switch (found.kind) {
        case EntryKind::kAbsent:
          return {};
        case EntryKind::kFolder:
          at = std::move(here);
          continue;
        case EntryKind::kOther:
          if (names_nothing_more(rest)) return LinkEnd::inside(std::move(here), EntryKind::kOther);
          return {};
        case EntryKind::kLink: {
          LinkEnd through = resolve(at, found.target, hops);
          if (through.where == LinkEnd::Where::kNowhere) return through;
          if (through.where == LinkEnd::Where::kOutside) {
            if (!names_nothing_more(rest)) through.leads_to /= std::string(rest);
            return through;
          }
          if (through.kind == EntryKind::kFolder) {
            at = std::move(through.rel);
            continue;
          }
          if (names_nothing_more(rest)) return through;
          return {};
        }
      }
    }
    return LinkEnd::inside(std::move(at), EntryKind::kFolder);
  }

  // The link `name` in the folder `at`: handed back when it leads out, followed on when it leads to
  // a folder of the project that holds packages.
  void follow(const std::string& at, std::string_view name, const std::string& target, Role role) {
    int hops = 0;
    LinkEnd place = resolve(at, target, hops);
    switch (place.where) {
      case LinkEnd::Where::kNowhere:
        return;
      case LinkEnd::Where::kOutside:
        found_.outward.push_back(OutwardLink{child_of(at, name), std::move(place.leads_to)});
        return;
      case LinkEnd::Where::kInside:
        if (place.kind != EntryKind::kFolder) return;
        if (role == Role::kPackage) visit_package(place.rel);
        if (role == Role::kModules) visit_modules(place.rel);
        return;
    }
  }

  // A folder that may hold a node_modules of its own: a package, a workspace member, a step folder.
  void visit_package(const std::string& rel) {
    if (!packages_.insert(rel).second) return;
    FolderRecord* record = folder(rel);
    if (record == nullptr) return;
    const FolderEntry found = entry(*record, rel, "node_modules");
    if (found.kind == EntryKind::kFolder) visit_modules(child_of(rel, "node_modules"));
    if (found.kind == EntryKind::kLink) follow(rel, "node_modules", found.target, Role::kModules);
  }

  // Calls `each` (name, entry) for every entry of a folder of the walk. Once listed, a record's
  // entries are never changed during the walk, so they are read in place.
  template <typename Each>
  void each_entry(const std::string& rel, Each each) {
    FolderRecord* record = folder(rel);
    if (record == nullptr) return;
    list(*record, rel);
    for (const auto& [name, found] : record->entries) each(name, found);
  }

  // node_modules: its packages and their own node_modules, its @scope folders, .bin and .pnpm.
  void visit_modules(const std::string& rel) {
    if (!modules_.insert(rel).second) return;
    each_entry(rel, [&](const std::string& name, const FolderEntry& found) {
      const std::string path = child_of(rel, name);
      if (found.kind == EntryKind::kLink) follow(rel, name, found.target, Role::kPackage);
      if (found.kind != EntryKind::kFolder) return;
      if (name == ".bin") {
        visit_programs(path);
      } else if (name == ".pnpm") {
        visit_store(path);
      } else if (name.starts_with('@')) {
        visit_scope(path);
      } else if (!name.starts_with('.')) {
        visit_package(path);
      }
    });
  }

  void visit_scope(const std::string& rel) {
    each_entry(rel, [&](const std::string& name, const FolderEntry& found) {
      if (found.kind == EntryKind::kLink) follow(rel, name, found.target, Role::kPackage);
      if (found.kind == EntryKind::kFolder) visit_package(child_of(rel, name));
    });
  }

  void visit_programs(const std::string& rel) {
    each_entry(rel, [&](const std::string& name, const FolderEntry& found) {
      if (found.kind == EntryKind::kLink) follow(rel, name, found.target, Role::kProgram);
    });
  }

  // pnpm's store: a folder per package version ("name@1.0.0"), each holding the node_modules that
  // the package is resolved from, and a node_modules of its own for hoisted packages.
  void visit_store(const std::string& rel) {
    each_entry(rel, [&](const std::string& name, const FolderEntry& found) {
      const Role role = name == "node_modules" ? Role::kModules : Role::kPackage;
      if (found.kind == EntryKind::kLink) follow(rel, name, found.target, role);
      if (found.kind != EntryKind::kFolder) return;
      if (role == Role::kModules) {
        visit_modules(child_of(rel, name));
      } else {
        visit_package(child_of(rel, name));
      }
    });
  }

  // A file of the project's root that a package manager reads; nothing when there is none.
  std::optional<std::string> read_root_file(const std::string& name) {
    int hops = 0;
    const LinkEnd place = resolve("", name, hops);
    if (place.where != LinkEnd::Where::kInside || place.kind != EntryKind::kOther) return std::nullopt;
    int fd = pfs::real_syscalls().open_at(root_, ("./" + place.rel).c_str(),
                                          O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, pfs::kResolveNoLinks);
    if (fd < 0 && errno == ENOSYS) fd = ::openat(root_, place.rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    pfs::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    consult(place.rel, st);
    if (static_cast<std::size_t>(st.st_size) > kMaxWorkspaceFile) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
      const ssize_t n = ::read(file.get(), text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
  }

  // The workspace members of the root's package.json and pnpm-workspace.yaml that hold a
  // package.json, as real paths.
  std::vector<std::string> workspace_members() {
    std::vector<WorkspacePattern> patterns;
    if (auto manifest = read_root_file("package.json")) {
      core::ParseOptions options;
      options.refuse_duplicates = false;  // as Node reads it: the last one counts
      if (auto parsed = core::parse_json(*manifest, options)) patterns = npm_workspace_patterns(*parsed);
    }
    if (auto yaml = read_root_file("pnpm-workspace.yaml")) {
      for (WorkspacePattern& pattern : pnpm_workspace_patterns(*yaml)) patterns.push_back(std::move(pattern));
    }
    std::set<std::string> matched;
    for (const WorkspacePattern& pattern : patterns) {
      if (!pattern.negated) expand(pattern, 0, "", matched, 0);
    }
    std::vector<std::string> members;
    for (const std::string& rel : matched) {
      if (excluded(patterns, rel)) continue;
      FolderRecord* record = folder(rel);
      if (record != nullptr && entry(*record, rel, "package.json").kind != EntryKind::kAbsent)
        members.push_back(rel);
    }
    return members;
  }

  static bool excluded(const std::vector<WorkspacePattern>& patterns, const std::string& rel) {
    std::vector<std::string> names;
    for (std::size_t from = 0; from <= rel.size();) {
      const std::size_t slash = std::min(rel.find('/', from), rel.size());
      names.push_back(rel.substr(from, slash - from));
      from = slash + 1;
    }
    return std::any_of(patterns.begin(), patterns.end(), [&](const WorkspacePattern& pattern) {
      return pattern.negated && workspace_pattern_matches(pattern, names);
    });
  }

  // The folders below `rel` that the parts of `pattern` from `part` on match.
  void expand(const WorkspacePattern& pattern, std::size_t part, const std::string& rel,
              std::set<std::string>& out, int depth) {
    if (part == pattern.parts.size()) {
      out.insert(rel);
      return;
    }
    const std::string& name = pattern.parts[part];
    if (name == "**") {
      expand(pattern, part + 1, rel, out, depth);
      if (depth >= kMaxPatternDepth) return;
      each_entry(rel, [&](const std::string& child, const FolderEntry& found) {
        if (found.kind == EntryKind::kFolder && child != "node_modules" && !child.starts_with('.'))
          expand(pattern, part, child_of(rel, child), out, depth + 1);
      });
      return;
    }
    const auto into = [&](const std::string& child) {
      int hops = 0;
      const LinkEnd place = resolve(rel, child, hops);
      if (place.where == LinkEnd::Where::kInside && place.kind == EntryKind::kFolder)
        expand(pattern, part + 1, place.rel, out, depth);
    };
    if (name.find_first_of("*?[") == std::string::npos) {
      into(name);
      return;
    }
    each_entry(rel, [&](const std::string& child, const FolderEntry& found) {
      if (child == "node_modules" || !workspace_part_matches(name, child)) return;
      if (found.kind == EntryKind::kFolder || found.kind == EntryKind::kLink) into(child);
    });
  }

  ProjectModules& memory_;
  int root_;
  const fs::path& real_root_;
  timespec settle_before_;
  std::unordered_map<std::string, FolderRecord*> seen_;
  std::unordered_set<std::string> packages_;
  std::unordered_set<std::string> modules_;
  std::vector<std::pair<std::string, FolderStamp>> consulted_;
  bool settled_ = true;
  ModuleLinks found_;
};

// Whether everything the verdict rests on is as it was. A large project rests on thousands of
// folders, one status each: the list is cut into slices looked at side by side on the task pool
// (each slice the caller itself takes when no pool thread has begun it), since the time goes into
// the system calls, not into this process.
bool verdict_still_holds(int root, const WalkVerdict& verdict) {
  if (!verdict.settled) return false;
  std::atomic<bool> changed{false};
  const auto holds = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to && !changed.load(std::memory_order_relaxed); ++at) {
      if (!(folder_stamp_now(root, verdict.consulted[at].first) == verdict.consulted[at].second)) {
        changed.store(true);
        return false;
      }
    }
    return !changed.load();
  };
  const std::size_t count = verdict.consulted.size();
  const std::size_t slices = std::clamp<std::size_t>(count / kStatusesPerSlice, 1, kMostSlices);
  std::vector<std::unique_ptr<core::BesideCaller<bool>>> beside;
  for (std::size_t slice = 1; slice < slices; ++slice) {
    beside.push_back(std::make_unique<core::BesideCaller<bool>>(
        [&holds, from = count * slice / slices, to = count * (slice + 1) / slices] {
          return holds(from, to);
        }));
  }
  bool all = holds(0, count / slices);
  for (auto& other : beside) all = other->get() && all;
  return all && !changed.load();
}

// The start folder as a plain relative path: "", or names joined by "/".
std::string plain_start_folder(const std::string& start) {
  fs::path normal = fs::path(start).lexically_normal();
  std::string out = normal.string();
  if (out == "." || out.starts_with("..") || normal.is_absolute()) return {};
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

struct ModuleLinkMemory::State {
  std::vector<ProjectModules> roots;
  std::uint64_t clock = 0;

  ProjectModules& root(const std::string& real_root) {
    ++clock;
    auto found = std::find_if(roots.begin(), roots.end(),
                              [&](const ProjectModules& r) { return r.real_root == real_root; });
    if (found == roots.end()) {
      if (roots.size() >= kRememberedRoots) {
        roots.erase(std::min_element(
            roots.begin(), roots.end(),
            [](const ProjectModules& a, const ProjectModules& b) { return a.used < b.used; }));
      }
      roots.push_back(ProjectModules{real_root, {}, {}, 0});
      found = roots.end() - 1;
    }
    found->used = clock;
    return *found;
  }
};

ModuleLinkMemory::ModuleLinkMemory() : state_(std::make_unique<State>()) {}
ModuleLinkMemory::~ModuleLinkMemory() = default;

ModuleLinks module_links(const fs::path& real_root, const std::string& start, ModuleLinkMemory& memory) {
  pfs::UniqueFd root(::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return {};
  ModuleLinkMemory::State& state = memory.state();
  ProjectModules& remembered = state.root(real_root.native());
  const std::string folder = plain_start_folder(start);
  auto last = std::find_if(remembered.verdicts.begin(), remembered.verdicts.end(),
                           [&](const WalkVerdict& v) { return v.start == folder; });
  if (last != remembered.verdicts.end() && verdict_still_holds(root.get(), *last)) {
    last->used = state.clock;
    return last->found;
  }

  timespec settle_before{};
  ::clock_gettime(CLOCK_REALTIME, &settle_before);
  settle_before.tv_sec -= kSettleSeconds;
  ModuleWalk walk(remembered, root.get(), real_root, settle_before);
  walk.from(folder);
  WalkVerdict verdict = std::move(walk).verdict(folder);
  verdict.used = state.clock;
  if (last != remembered.verdicts.end()) {
    *last = std::move(verdict);
  } else {
    if (remembered.verdicts.size() >= kRememberedStarts) {
      remembered.verdicts.erase(
          std::min_element(remembered.verdicts.begin(), remembered.verdicts.end(),
                           [](const WalkVerdict& a, const WalkVerdict& b) { return a.used < b.used; }));
    }
    remembered.verdicts.push_back(std::move(verdict));
    last = remembered.verdicts.end() - 1;
  }
  // Only the folders some remembered verdict rests on are kept.
  std::unordered_set<std::string_view> kept;
  for (const WalkVerdict& v : remembered.verdicts)
    for (const auto& seen : v.consulted) kept.insert(seen.first);
  std::erase_if(remembered.folders, [&](const auto& item) { return !kept.contains(item.first); });
  return last->found;
}

}  // namespace kovra::runtime::process
