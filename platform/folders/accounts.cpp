#include "platform/folders/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/folders/folders.hpp"

namespace kovra::platform::folders {
namespace {

constexpr std::size_t kFirstBuffer = 16384;
constexpr std::size_t kLargestBuffer = std::size_t{1} << 24;

// The group's record; nothing when the database has none or cannot be read.
std::optional<std::pair<std::string, std::vector<std::string>>> read_group_record(gid_t group) {
  std::vector<char> buffer(kFirstBuffer);
  ::group entry{};
  ::group* found = nullptr;
  int error = 0;
  while ((error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kLargestBuffer) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || entry.gr_name == nullptr) return std::nullopt;
  std::vector<std::string> members;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
    members.emplace_back(*member);
  return std::pair{std::string(entry.gr_name), std::move(members)};
}

std::optional<std::string> whole_file(const char* path) {
  auto text = read_regular_file(path, std::size_t{1} << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole password database, or the whole group database; nothing when listing it failed. The C
// library keeps one listing position for each for the whole process, so two listings at once would
// each see part of the database, and a shared group could pass for a private one: they take turns.
std::mutex& listing_turn() {
  static std::mutex turn;
  return turn;
}

template <typename Entry, typename Record>
std::optional<std::vector<Record>> list_database(void (*open)(), void (*close)(),
                                                 int (*next)(Entry*, char*, std::size_t, Entry**),
                                                 Record (*record_of)(const Entry&)) {
  const std::lock_guard<std::mutex> turn(listing_turn());
  std::vector<Record> records;
  std::vector<char> buffer(kFirstBuffer);
  open();
  bool whole = true;
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = next(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kLargestBuffer) {
      // The position stays on the entry that did not fit.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == ENOENT) break;
    if (error != 0 || found == nullptr) {
      whole = false;
      break;
    }
    records.push_back(record_of(entry));
  }
  close();
  if (!whole) return std::nullopt;
  return records;
}

struct PasswdRecord {
  uid_t uid = 0;
  gid_t group = 0;
  std::string name;
};
PasswdRecord passwd_record(const ::passwd& entry) {
  return PasswdRecord{entry.pw_uid, entry.pw_gid, entry.pw_name != nullptr ? std::string(entry.pw_name) : ""};
}

struct GroupRecord {
  gid_t gid = 0;
  std::string name;
  std::vector<std::string> members;
};
GroupRecord group_record(const ::group& entry) {
  GroupRecord record{entry.gr_gid, entry.gr_name != nullptr ? std::string(entry.gr_name) : "", {}};
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
    record.members.emplace_back(*member);
  return record;
}

// The book the process holds, and the generation it was read under.
struct HeldBook {
  std::mutex lock;
  std::uint64_t generation = 0;
  uid_t user = 0;  // who read it: the book says who else holds a group
  gid_t group = 0;
  std::shared_ptr<const AccountBook> book;
};
HeldBook& held_book() {
  static HeldBook held;
  return held;
}

// The account database's files are believed on their stamps only when changed this long before they
// were read (file systems stamp changes with a coarse clock).
constexpr time_t kDatabaseSettleSeconds = 2;

}  // namespace

std::uint64_t account_database_generation() {
  static std::atomic<std::uint64_t> unsettled{0};
  // A change within the last tick of the clock might be followed by another one the stamp would not
  // show: nothing is remembered under a number given then.
  timespec settle_before{};
  ::clock_gettime(CLOCK_REALTIME, &settle_before);
  settle_before.tv_sec -= kDatabaseSettleSeconds;
  std::uint64_t generation = 14695981039346656037ULL;
  for (const char* file : {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"}) {
    struct stat st {};
    if (::stat(file, &st) != 0) {
      generation = (generation ^ static_cast<std::uint64_t>(errno)) * 1099511628211ULL;
      continue;
    }
    const bool settled =
        st.st_ctim.tv_sec < settle_before.tv_sec ||
        (st.st_ctim.tv_sec == settle_before.tv_sec && st.st_ctim.tv_nsec < settle_before.tv_nsec);
    if (!settled) return (std::uint64_t{1} << 63) | ++unsettled;
    for (std::uint64_t part : {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                               std::uint64_t(st.st_ctim.tv_sec), std::uint64_t(st.st_ctim.tv_nsec),
                               std::uint64_t(st.st_mtim.tv_sec), std::uint64_t(st.st_mtim.tv_nsec)})
      generation = (generation ^ part) * 1099511628211ULL;
  }
  return generation & ~(std::uint64_t{1} << 63);
}

bool account_sources_list_all(const std::optional<std::string>& conf) {
  if (!conf) return false;
  bool passwd_seen = false;
  bool group_seen = false;
  std::istringstream lines(*conf);
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string database = line.substr(0, colon);
    std::erase_if(database, [](char c) { return c == ' ' || c == '\t'; });
    if (database != "passwd" && database != "group") continue;
    (database == "passwd" ? passwd_seen : group_seen) = true;
    std::istringstream words(line.substr(colon + 1));
    bool in_action = false;  // inside "[NOTFOUND=return]", which names no source
    for (std::string word; words >> word;) {
      if (in_action || word.starts_with('[')) {
        in_action = !word.ends_with(']');
        continue;
      }
      if (word != "files" && word != "altfiles" && word != "systemd") return false;
    }
  }
  return passwd_seen && group_seen;
}

std::shared_ptr<const AccountBook> AccountBook::read_now() {
  std::shared_ptr<AccountBook> book(new AccountBook());
  book->self_ = ::getuid();
  book->self_group_ = ::getgid();
  book->self_name_ = account_name(book->self_).value_or("");
  auto accounts = list_database<::passwd, PasswdRecord>(::setpwent, ::endpwent, ::getpwent_r, passwd_record);
  auto groups = list_database<::group, GroupRecord>(::setgrent, ::endgrent, ::getgrent_r, group_record);
  book->listed_in_full_ = accounts.has_value() && groups.has_value() &&
                          account_sources_list_all(whole_file("/etc/nsswitch.conf"));
  if (accounts) {
    for (PasswdRecord& account : *accounts) {
      if (account.uid == 0) book->root_names_.push_back(account.name);
      book->by_primary_group_[account.group].push_back(
          Account{account.uid, account.group, std::move(account.name)});
    }
  }
  if (groups) {
    for (GroupRecord& group : *groups)
      book->groups_.try_emplace(group.gid, GroupEntry{std::move(group.name), std::move(group.members)});
  }
  return book;
}

std::shared_ptr<const AccountBook> AccountBook::current(std::uint64_t generation) {
  HeldBook& held = held_book();
  const std::lock_guard<std::mutex> hold(held.lock);
  if (held.book == nullptr || held.generation != generation || held.user != ::getuid() ||
      held.group != ::getgid()) {
    held.book = read_now();
    held.generation = generation;
    held.user = ::getuid();
    held.group = ::getgid();
  }
  return held.book;
}

const std::optional<AccountBook::GroupEntry>& AccountBook::group_entry(gid_t group) const {
  const std::lock_guard<std::mutex> hold(groups_lock_);
  auto at = groups_.find(group);
  if (at != groups_.end()) return at->second;
  std::optional<GroupEntry> entry;
  if (auto record = read_group_record(group)) entry = GroupEntry{record->first, std::move(record->second)};
  // Entries of an unordered_map stay where they are while others are added.
  return groups_.emplace(group, std::move(entry)).first->second;
}

bool AccountBook::names_root(const std::string& name) const {
  return std::find(root_names_.begin(), root_names_.end(), name) != root_names_.end();
}

bool AccountBook::member_is_another(const std::string& member) const {
  return (self_name_.empty() || member != self_name_) && !names_root(member);
}

std::string AccountBook::group_name(gid_t group) const {
  const auto& entry = group_entry(group);
  return entry ? entry->name : std::to_string(group);
}

bool AccountBook::held_by_no_other(gid_t group) const {
  const auto& entry = group_entry(group);
  if (!entry) return false;
  for (const std::string& member : entry->members) {
    if (member_is_another(member)) return false;
  }
  if (auto primary = by_primary_group_.find(group); primary != by_primary_group_.end()) {
    for (const Account& account : primary->second) {
      if (account.uid != self_ && account.uid != 0) return false;
    }
  }
  if (listed_in_full_) return true;
  // Accounts the database does not list may hold any group but the one made for this user alone.
  return group == self_group_ && !self_name_.empty() && entry->name == self_name_;
}

std::vector<std::string> AccountBook::other_holders(gid_t group) const {
  std::vector<std::string> holders;
  auto add = [&](const std::string& name) {
    if (std::find(holders.begin(), holders.end(), name) == holders.end()) holders.push_back(name);
  };
  if (const auto& entry = group_entry(group)) {
    for (const std::string& member : entry->members) {
      if (member_is_another(member)) add(member);
    }
  }
  if (auto primary = by_primary_group_.find(group); primary != by_primary_group_.end()) {
    for (const Account& account : primary->second) {
      if (account.uid != self_ && account.uid != 0)
        add(account.name.empty() ? std::to_string(account.uid) : account.name);
    }
  }
  return holders;
}

}  // namespace kovra::platform::folders
