#include "platform/folders/access_judge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/folders/access_acl.hpp"
#include "platform/folders/accounts.hpp"
#include "platform/folders/entry_access.hpp"
#include "platform/folders/entry_stamp.hpp"
#include "platform/folders/folder_watches.hpp"
#include "platform/folders/judge_memory.hpp"
#include "platform/folders/place_reads.hpp"
#include "platform/folders/user_namespace.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;
using namespace judge_memory;

// A status is believed on its stamp only when its change time lies this long before the moment it
// was read: file systems stamp changes with a coarse clock (one tick, or a whole second or two on
// some), so a change in the same tick right after the read would leave the stamp as it was.
constexpr time_t kSettleSeconds = 2;
// As the kernel's own limit for the links of one path.
constexpr int kMaxLinkHops = 40;
// The memory is emptied when it holds more parts than this (a few projects' installs and the
// system's program folders hold far fewer).
constexpr std::size_t kMostRemembered = std::size_t{1} << 17;

bool earlier_than(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec settle_limit() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= kSettleSeconds;
  return now;
}

// The text of the link at `path`, read to its end whatever its length.
std::expected<std::string, int> link_text(const std::string& path, std::size_t size_hint) {
  std::string text(std::max<std::size_t>(size_hint + 1, 64), '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      text.shrink_to_fit();
      return text;
    }
    if (text.size() > (std::size_t{1} << 20)) return std::unexpected(ENAMETOOLONG);
    text.resize(text.size() * 2);
  }
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// The components of a path, in order.
void push_components(std::deque<std::string>& out, std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  out.insert(out.begin(), parts.begin(), parts.end());
}

bool within(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The parts one resolution of a place went through, in order: each folder from "/" down, each link
// (whose text the resolution then followed), and where it ended.
struct Walk {
  std::vector<Record*> parts;
  std::string end;  // the real path reached (with the part that does not exist, as written)
  bool end_exists = false;
  std::optional<FolderLookFailure> failure;
  bool home_dependent = false;  // a verdict depended on where the home folder is
};

}  // namespace

struct PlaceJudge::State {
  std::uint64_t id = ++judge_ids();
  bool events_read = false;  // the watches' events, read before this judge's first look
  timespec settle_before = settle_limit();
  Accounts accounts;
  std::optional<std::optional<uid_t>> overflow;  // the overflow user standing for the host's root
  std::optional<std::string> home;               // the real home folder, "" when unknown

  std::optional<uid_t> unmapped_root() {
    if (!overflow) overflow = unmapped_host_root();
    return *overflow;
  }

  // True when `path` (a real path) lies beside the user's home folder: in a folder of the home's
  // parent other than the home itself, where other accounts' homes lie. A home right below "/" has
  // no such neighbours: the system's own folders lie there.
  bool beside_home(const std::string& path) {
    const std::string& real_home = home_now();
    if (real_home.empty()) return false;
    const std::string parent = parent_of(real_home);
    if (parent == "/" || !within(parent, path) || path == parent) return false;
    return !within(real_home, path);
  }

  // The real home folder, read once per judge; "" when unknown.
  const std::string& home_now() {
    if (!home) {
      home = "";
      if (auto folder = home_folder(); folder && !known_unanswered(*folder)) {
        const ReadingPlace reading(*folder);
        std::error_code error;
        const fs::path real = fs::weakly_canonical(*folder, error);
        if (!error) home = real.string();
      }
    }
    return *home;
  }

  // True when a remembered judgement that depended on the home folder was made under this one.
  bool same_home(const std::optional<std::string>& judged_under) {
    return !judged_under || *judged_under == home_now();
  }

  // ---- the parts, checked against the disk at most once per judge ----

  Record& record_of(Memory& remembered, const std::string& path, Record* parent) {
    auto [at, made] = remembered.records.try_emplace(path);
    Record& record = at->second;
    if (made) {
      record.path = &at->first;
      record.parent = parent;
    }
    return record;
  }

  // True when the record may be believed without a look at the disk: its folder was checked by this
  // judge and has not changed since the record was last checked, and only a change of that folder
  // (or root) could change it: a name that does not exist, a link (its text cannot change in place),
  // or a file of root's that no one else may write.
  bool covered_by_folder(const Record& record) const {
    const Record* parent = record.parent;
    return covered_kind(record) && parent != nullptr && parent->checked_by == id && parent->settled &&
           parent->version == record.parent_version;
  }

  bool access_counts(uid_t owner) {
    if (trusted_owner(owner, accounts.self)) return true;
    const auto root = unmapped_root();
    return root && *root == owner;
  }

  // True when the record may be believed on the watches: read, settled, clean, read under the
  // folder's present version and the present accounts.
  bool believed_on_watch(const Record& record) {
    return record.clean && record.read && record.settled &&
           (record.parent == nullptr || record.parent_version == record.parent->version) &&
           (!record.access.used_book || record.generation == accounts.generation());
  }

  // Brings the record up to date for this judge: errno when the part cannot be examined.
  std::expected<void, int> check(Memory& remembered, Record& record) {
    if (record.checked_by == id) return {};
    if (!events_read) {
      read_events(remembered);
      events_read = true;
    }
    if (covered_by_folder(record) || believed_on_watch(record)) {
      record.checked_by = id;
      return {};
    }
    const bool in_folder = folder_watched(record);
    const int own = record.watch;
    const dev_t own_dev = record.watched_dev;
    const ino_t own_ino = record.watched_ino;
    // A place that a read left waiting still waits on is not read again: this read would wait with it.
    if (known_unanswered(*record.path)) return std::unexpected(kNoAnswer);
    const ReadingPlace reading(*record.path);
    struct stat st {};
    bool exists = true;
    if (::lstat(record.path->c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(errno);
      exists = false;
    }
    const bool watched = watched_before(in_folder, own, own_dev, own_ino, exists, st);
    if (exists && (S_ISDIR(st.st_mode) || st.st_nlink > 1)) watch_entry(remembered, record, st);
    // On a file system whose changes go unreported (a FUSE mount, a network share) nothing is believed
    // on its stamp either: what it reports is read afresh each time.
    const bool reported =
        !exists || watches_of(remembered)
                       .reports_changes(st.st_dev, S_ISLNK(st.st_mode) && record.parent ? *record.parent->path
                                                                                        : *record.path);
    const EntryStamp now = exists ? stamp_of(st) : EntryStamp{};
    const std::uint64_t parent_version = record.parent != nullptr ? record.parent->version : 0;
    if (record.read && record.settled && reported && record.links == (exists ? st.st_nlink : 1) &&
        record.exists == exists && record.stamp == now &&
        (!record.access.used_book || record.generation == accounts.generation())) {
      record.parent_version = parent_version;
      record.checked_by = id;
      record.clean = watched && reported;
      return {};
    }
    Record fresh;
    fresh.path = record.path;
    fresh.parent = record.parent;
    fresh.parent_version = parent_version;
    fresh.read = true;
    fresh.exists = exists;
    fresh.stamp = now;
    fresh.settled = !exists || (reported && earlier_than(st.st_ctim, settle_before));
    fresh.links = exists ? st.st_nlink : 1;
    if (exists && S_ISLNK(st.st_mode)) {
      auto text = link_text(*record.path, static_cast<std::size_t>(st.st_size));
      if (!text) return std::unexpected(text.error());
      fresh.link_text = std::move(*text);
    }
    if (exists && access_counts(st.st_uid)) {
      auto access = judge_access(*record.path, st, accounts);
      if (!access) return std::unexpected(access.error());
      fresh.access_read = true;
      fresh.access = std::move(*access);
      if (fresh.access.used_book) fresh.generation = accounts.generation();
    }
    fresh.version = ++remembered.versions;
    fresh.verdict_version = same_verdict(record, fresh) ? record.verdict_version : fresh.version;
    fresh.checked_by = id;
    fresh.listing_version = record.listing_version;
    fresh.entry_names = std::move(record.entry_names);
    fresh.folder_names = std::move(record.folder_names);
    fresh.clean = watched && reported;
    fresh.watch = record.watch;
    fresh.watched_dev = record.watched_dev;
    fresh.watched_ino = record.watched_ino;
    record = std::move(fresh);
    return {};
  }

  // Who besides this user and root may change the part, as a place outside the project judges it.
  std::optional<FolderOpenness> verdict_of(const Record& record, bool& home_dependent) {
    if (!record.exists) return std::nullopt;
    const uid_t owner = record.stamp.uid;
    if (trusted_owner(owner, accounts.self)) return record.access.others;
    // Inside a user namespace that leaves the host's root out, the host's own folders and programs
    // show as the overflow user's: they count as the system's where no one else may write them, but
    // not where other accounts' homes lie.
    const auto root = unmapped_root();
    if (root && *root == owner && record.access_read && record.access.only_owner_writes) {
      home_dependent = true;
      if (!beside_home(*record.path)) return record.access.others;
    }
    return another_owner(owner);
  }

  // ---- one resolution of a place ----

  // Resolves `components` from the folder `start` (a real path whose record this judge checked) as
  // the system does, checking every part on the way.
  Walk walk(Memory& remembered, Record* start, std::deque<std::string> components) {
    Walk out;
    Record* folder = start;
    std::string at = *start->path;
    int hops = 0;
    const auto fail = [&](const std::string& part, int error) {
      out.failure = FolderLookFailure{part, error};
      out.end = part;
      return out;
    };
    while (!components.empty()) {
      std::string name = std::move(components.front());
      components.pop_front();
      if (name == "..") {
        // The system goes up from where the path has really come to.
        if (folder->parent != nullptr) {
          folder = folder->parent;
          at = *folder->path;
        }
        continue;
      }
      const std::string next = joined(at, name);
      Record& part = record_of(remembered, next, folder);
      auto checked = check(remembered, part);
      if (!checked) return fail(next, checked.error());
      out.parts.push_back(&part);
      if (!part.exists) {
        // Not made yet: the folder it would be made in has decided.
        std::string rest = next;
        for (const std::string& left : components) rest = joined(rest, left);
        out.end = std::move(rest);
        return out;
      }
      if (S_ISLNK(part.stamp.mode)) {
        if (++hops > kMaxLinkHops) return fail(next, ELOOP);
        if (part.link_text.starts_with('/')) {
          folder = start;
          while (folder->parent != nullptr) folder = folder->parent;
          at = "/";
        }
        push_components(components, part.link_text);
        continue;
      }
      if (S_ISDIR(part.stamp.mode)) {
        folder = &part;
        at = next;
        continue;
      }
      if (!components.empty()) return fail(next, ENOTDIR);
      out.end = next;
      out.end_exists = true;
      return out;
    }
    out.end = at;
    out.end_exists = true;
    return out;
  }

  Record* root_record(Memory& remembered, std::optional<FolderLookFailure>& failure) {
    Record& root = record_of(remembered, "/", nullptr);
    auto checked = check(remembered, root);
    if (!checked) {
      failure = FolderLookFailure{"/", checked.error()};
      return nullptr;
    }
    return &root;
  }

  // The nearest part of the walk that others may change, from its end up: the part itself and the
  // folders above the real path it reached, and the parts it met on the way there (links and the
  // folders they lie in). With kAbove the end itself is passed over.
  PlaceJudgement judged(Walk& walk, FromWhere from, const std::vector<Record*>& before) {
    std::vector<Record*> parts = before;
    parts.insert(parts.end(), walk.parts.begin(), walk.parts.end());
    for (std::size_t i = parts.size(); i-- > 0;) {
      const Record& part = *parts[i];
      const std::string& path = *part.path;
      if (from == FromWhere::kAbove && walk.end_exists && path == walk.end) continue;
      auto why = verdict_of(part, walk.home_dependent);
      if (!why) continue;
      OpenFolder open{path, std::move(*why), {}};
      if (!within(path, walk.end) || S_ISLNK(part.stamp.mode)) {
        // On the way only: named with the link it leads to (the first after it, else the last).
        for (std::size_t j = i; j < parts.size() && open.link.empty(); ++j)
          if (S_ISLNK(parts[j]->stamp.mode) && parts[j]->exists) open.link = *parts[j]->path;
        for (std::size_t j = i; j-- > 0 && open.link.empty();)
          if (S_ISLNK(parts[j]->stamp.mode) && parts[j]->exists) open.link = *parts[j]->path;
      }
      return open;
    }
    if (walk.failure) return std::unexpected(*walk.failure);
    return std::nullopt;
  }

  // True when a remembered judgement still holds: at once while every part it rests on was believed on
  // its watch and nothing was reported since, under the same accounts and home folder; else when every
  // part is as it was, each looked at for this judge.
  bool still_holds(Memory& remembered, Remembered& judged) {
    // What the watches reported comes first: the epoch moves with it.
    if (!events_read) {
      read_events(remembered);
      events_read = true;
    }
    if (!same_home(judged.home)) return false;
    if (judged.watched_whole && judged.epoch == remembered.epoch &&
        judged.generation == accounts.generation())
      return true;
    if (!unchanged(remembered, judged.consulted)) return false;
    judged.epoch = remembered.epoch;
    judged.generation = accounts.generation();
    judged.watched_whole =
        std::all_of(judged.consulted.begin(), judged.consulted.end(),
                    [&](const Consulted& part) { return believed_on_watch(*part.record); });
    return true;
  }

  // True when every part a remembered judgement consulted is as it was; checks them for this judge.
  bool unchanged(Memory& remembered, const std::vector<Consulted>& consulted) {
    for (const Consulted& part : consulted) {
      if (!check(remembered, *part.record)) return false;
      if ((part.strict ? part.record->version : part.record->verdict_version) != part.version) return false;
    }
    return true;
  }

  // What a judgement rests on: each part the walks met, but for a part that only a change of its
  // folder could change, its folder, held to every entry (a folder of many links is then checked once,
  // not each link).
  static void add_consulted(std::vector<Consulted>& out, std::unordered_map<const Record*, std::size_t>& seen,
                            const std::vector<Record*>& parts) {
    for (Record* part : parts) {
      const bool covered = covered_kind(*part) && part->parent != nullptr && part->parent->settled &&
                           part->parent_version == part->parent->version;
      Record* record = covered ? part->parent : part;
      const Consulted entry{record, covered ? record->version : record->verdict_version, covered};
      auto [at, added] = seen.try_emplace(record, out.size());
      if (added) {
        out.push_back(entry);
      } else if (covered && !out[at->second].strict) {
        out[at->second] = entry;
      }
    }
  }

  // Keeps the memory bounded: emptied, between calls, when it grew past its limit.
  static void bound(Memory& remembered) {
    if (remembered.records.size() <= kMostRemembered) return;
    remembered.places.clear();
    remembered.entries.clear();
    remembered.ways.clear();
    remembered.records.clear();
    remembered.watches.reset();
    remembered.watched.clear();
  }

  // The walk of the absolute path `absolute` from "/", with the record of "/" it began at; the failure
  // when "/" itself could not be read.
  struct RootWalk {
    Record* root = nullptr;
    Walk walk;
  };
  std::expected<RootWalk, FolderLookFailure> walk_from_root(Memory& remembered, const std::string& absolute) {
    std::optional<FolderLookFailure> failure;
    Record* root = root_record(remembered, failure);
    if (root == nullptr) return std::unexpected(*failure);
    std::deque<std::string> components;
    push_components(components, absolute);
    return RootWalk{root, walk(remembered, root, std::move(components))};
  }

  PlaceJudgement place(const fs::path& path, FromWhere from) {
    const auto held = memories().hold();
    Memory& remembered = *held;
    bound(remembered);
    const std::string absolute = path.is_absolute() ? path.string() : fs::absolute(path).string();
    const std::string key = absolute + (from == FromWhere::kAbove ? "\n^" : "\n.");
    if (auto at = remembered.places.find(key); at != remembered.places.end()) {
      if (still_holds(remembered, at->second)) return at->second.judged;
      remembered.places.erase(at);
    }
    auto from_root = walk_from_root(remembered, absolute);
    if (!from_root) return std::unexpected(from_root.error());
    auto& [root, walk] = *from_root;
    PlaceJudgement judgement = judged(walk, from, {root});
    if (!walk.failure) {
      RememberedPlace entry;
      entry.judged = judgement;
      if (walk.home_dependent) entry.home = home_now();
      std::unordered_map<const Record*, std::size_t> seen;
      add_consulted(entry.consulted, seen, {root});
      add_consulted(entry.consulted, seen, walk.parts);
      remembered.places.insert_or_assign(key, std::move(entry));
    }
    return judgement;
  }

  // The entries of a folder but its sub-folders (its record checked by this judge), read once per
  // version of it.
  std::expected<void, int> list_entries(Record& folder) {
    if (folder.listing_version == folder.version && folder.listing_version != 0) return {};
    if (known_unanswered(*folder.path)) return std::unexpected(kNoAnswer);
    const ReadingPlace reading(*folder.path);
    DIR* listing = ::opendir(folder.path->c_str());
    if (listing == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    std::vector<std::string> sub_folders;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool sub_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        sub_folder =
            ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      (sub_folder ? sub_folders : names).emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return std::unexpected(error);
    std::sort(names.begin(), names.end());
    std::sort(sub_folders.begin(), sub_folders.end());
    folder.entry_names = std::move(names);
    folder.folder_names = std::move(sub_folders);
    folder.listing_version = folder.version;
    return {};
  }

  EntriesJudgement entries_in(const fs::path& path, EntriesOf which) {
    const auto held = memories().hold();
    Memory& remembered = *held;
    bound(remembered);
    const std::string absolute = path.is_absolute() ? path.string() : fs::absolute(path).string();
    const auto answer = [&](const RememberedEntries& entries) -> EntriesJudgement {
      if (!entries.open) return std::nullopt;
      return OpenEntryIn{fs::path(joined(absolute, entries.open->first)), entries.open_link,
                         entries.open->second, *entries.found};
    };
    auto to_folder = end_of(remembered, absolute);
    if (!to_folder) return std::unexpected(to_folder.error());
    if (*to_folder == nullptr) return std::nullopt;  // no folder, no entries
    Record& folder = **to_folder;
    if (!S_ISDIR(folder.stamp.mode)) return std::unexpected(FolderLookFailure{*folder.path, ENOTDIR});
    // Remembered by the folder's real path (/bin and /usr/bin are one folder on many systems) and by
    // which entries count.
    const std::string key = *folder.path + (which == EntriesOf::kFiles ? "\nf" : "\ne");
    if (auto at = remembered.entries.find(key); at != remembered.entries.end()) {
      if (still_holds(remembered, at->second)) return answer(at->second);
      remembered.entries.erase(at);
    }
    if (auto listed = list_entries(folder); !listed)
      return std::unexpected(FolderLookFailure{*folder.path, listed.error()});
    RememberedEntries entry;
    std::unordered_map<const Record*, std::size_t> seen;
    // Every entry of the folder is held to: an entry added or removed is a change.
    add_consulted(entry.consulted, seen, {&folder});
    entry.consulted.front().strict = true;
    entry.consulted.front().version = folder.version;
    bool home_dependent = false;
    // Copied: a walk may add records, and the folder's names belong to its record.
    const std::vector<std::string> names = folder.entry_names;
    bool keep = true;
    for (const std::string& name : names) {
      std::deque<std::string> rest{name};
      Walk walked = walk(remembered, &folder, std::move(rest));
      PlaceJudgement judgement = judged(walked, FromWhere::kItself, {});
      home_dependent = home_dependent || walked.home_dependent;
      if (walked.failure) keep = false;
      const bool link = !walked.parts.empty() && S_ISLNK(walked.parts.front()->stamp.mode);
      if (which == EntriesOf::kFiles && walked.end_exists && !walked.parts.empty() &&
          !S_ISREG(walked.parts.back()->stamp.mode)) {
        // Not a file: nothing a tool reads its settings from.
        add_consulted(entry.consulted, seen, walked.parts);
        continue;
      }
      if (!judgement || *judgement) {
        entry.open = std::pair{name, walked.end};
        entry.open_link = link;
        if (judgement) {
          entry.found = std::move(**judgement);
        } else {
          entry.found = std::unexpected(judgement.error());
        }
        add_consulted(entry.consulted, seen, walked.parts);
        break;
      }
      add_consulted(entry.consulted, seen, walked.parts);
    }
    EntriesJudgement out = answer(entry);
    if (home_dependent) entry.home = home_now();
    if (keep) remembered.entries.insert_or_assign(key, std::move(entry));
    return out;
  }

  // Where `path` leads, walked through the memory (its lock held): the record it ends at, null when
  // nothing is there; the part that could not be examined. The way is remembered as a judgement is,
  // so a later call walks nothing while every part of it is watched and nothing was reported.
  std::expected<Record*, FolderLookFailure> end_of(Memory& remembered, const fs::path& path) {
    bound(remembered);
    const std::string absolute = path.is_absolute() ? path.string() : fs::absolute(path).string();
    if (auto at = remembered.ways.find(absolute); at != remembered.ways.end()) {
      if (still_holds(remembered, at->second)) {
        if (!at->second.end_exists) return nullptr;
        return &remembered.records.at(at->second.end);
      }
      remembered.ways.erase(at);
    }
    auto from_root = walk_from_root(remembered, absolute);
    if (!from_root) return std::unexpected(from_root.error());
    auto& [root, walk] = *from_root;
    if (walk.failure) return std::unexpected(*walk.failure);
    RememberedWay way;
    way.end = walk.end;
    way.end_exists = walk.end_exists;
    std::unordered_map<const Record*, std::size_t> seen;
    add_consulted(way.consulted, seen, {root});
    add_consulted(way.consulted, seen, walk.parts);
    remembered.ways.insert_or_assign(absolute, std::move(way));
    if (!walk.end_exists) return nullptr;
    return &remembered.records.at(walk.end);
  }

  std::expected<std::optional<PlaceJudge::Resolved>, FolderLookFailure> resolved(const fs::path& path) {
    const auto held = memories().hold();
    Memory& remembered = *held;
    auto end = end_of(remembered, path);
    if (!end) return std::unexpected(end.error());
    if (*end == nullptr) return std::nullopt;
    const Record& record = **end;
    return PlaceJudge::Resolved{fs::path(*record.path), S_ISDIR(record.stamp.mode), record.stamp.dev,
                                record.stamp.ino};
  }

  std::expected<std::optional<mode_t>, FolderLookFailure> entry_mode(const fs::path& path) {
    const auto held = memories().hold();
    Memory& remembered = *held;
    const fs::path absolute = (path.is_absolute() ? path : fs::absolute(path)).lexically_normal();
    const bool named = absolute.has_filename() && absolute.filename() != "..";
    auto folder = end_of(remembered, named ? absolute.parent_path() : absolute);
    if (!folder) return std::unexpected(folder.error());
    if (*folder == nullptr) return std::nullopt;
    Record& parent = **folder;
    if (!named) return parent.stamp.mode;
    if (!S_ISDIR(parent.stamp.mode)) return std::nullopt;
    Record& entry = record_of(remembered, joined(*parent.path, absolute.filename().native()), &parent);
    if (auto checked = check(remembered, entry); !checked)
      return std::unexpected(FolderLookFailure{*entry.path, checked.error()});
    if (!entry.exists) return std::nullopt;
    return entry.stamp.mode;
  }

  std::expected<std::vector<std::string>, FolderLookFailure> names_in(const fs::path& path) {
    const auto held = memories().hold();
    Memory& remembered = *held;
    auto folder = end_of(remembered, path);
    if (!folder) return std::unexpected(folder.error());
    if (*folder == nullptr || !S_ISDIR((*folder)->stamp.mode)) return std::vector<std::string>{};
    Record& record = **folder;
    if (auto listed = list_entries(record); !listed)
      return std::unexpected(FolderLookFailure{*record.path, listed.error()});
    std::vector<std::string> names;
    names.reserve(record.folder_names.size() + record.entry_names.size());
    std::merge(record.folder_names.begin(), record.folder_names.end(), record.entry_names.begin(),
               record.entry_names.end(), std::back_inserter(names));
    return names;
  }

  std::expected<std::optional<FolderOpenness>, int> itself(const fs::path& path) {
    const auto held = memories().hold();
    Memory& remembered = *held;
    bound(remembered);
    auto from_root =
        walk_from_root(remembered, path.is_absolute() ? path.string() : fs::absolute(path).string());
    if (!from_root) return std::unexpected(from_root.error().error);
    const Walk& walk = from_root->walk;
    if (walk.failure) return std::unexpected(walk.failure->error);
    if (!walk.end_exists) return std::unexpected(ENOENT);
    bool home_dependent = false;
    return verdict_of(remembered.records.at(walk.end), home_dependent);
  }
};

PlaceJudge::PlaceJudge() : state_(std::make_unique<State>()) {}
PlaceJudge::~PlaceJudge() = default;

std::expected<std::optional<FolderOpenness>, int> PlaceJudge::entry(const std::filesystem::path& path,
                                                                    const struct stat& st) {
  // Inside the project's own tree no owner but this user and root counts, the overflow user
  // included: the host's root has nothing of its own there.
  if (!trusted_owner(st.st_uid, state_->accounts.self)) return another_owner(st.st_uid);
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISDIR(st.st_mode)) return std::nullopt;
  auto access = judge_access(path, st, state_->accounts);
  if (!access) return std::unexpected(access.error());
  return std::move(access->others);
}

PlaceJudgement PlaceJudge::place(const std::filesystem::path& path, FromWhere from) {
  return state_->place(path, from);
}

EntriesJudgement PlaceJudge::entries_in(const std::filesystem::path& folder, EntriesOf which) {
  return state_->entries_in(folder, which);
}

std::expected<std::optional<PlaceJudge::Resolved>, FolderLookFailure> PlaceJudge::resolved(
    const std::filesystem::path& path) {
  return state_->resolved(path);
}

std::expected<std::optional<mode_t>, FolderLookFailure> PlaceJudge::entry_mode(
    const std::filesystem::path& path) {
  return state_->entry_mode(path);
}

std::expected<std::vector<std::string>, FolderLookFailure> PlaceJudge::names_in(
    const std::filesystem::path& path) {
  return state_->names_in(path);
}

std::uint64_t PlaceJudge::account_generation() { return state_->accounts.generation(); }

std::expected<std::optional<FolderOpenness>, int> PlaceJudge::itself(const std::filesystem::path& path) {
  return state_->itself(path);
}

}  // namespace kovra::platform::folders
