#include "platform/folders/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <string_view>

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

}  // namespace

// The C library keeps one listing position for the whole process, so two listings at once would each
// see part of the database, and a shared group could pass for a private one: they take turns.
std::optional<std::vector<AccountBook::Account>> AccountBook::list_all() {
  static std::mutex listing;
  const std::lock_guard<std::mutex> turn(listing);
  std::vector<Account> accounts;
  std::vector<char> buffer(kFirstBuffer);
  ::setpwent();
  bool whole = true;
  for (;;) {
    ::passwd entry{};
    ::passwd* found = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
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
    accounts.push_back(
        Account{entry.pw_uid, entry.pw_gid, entry.pw_name != nullptr ? std::string(entry.pw_name) : ""});
  }
  ::endpwent();
  if (!whole) return std::nullopt;
  return accounts;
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

const std::optional<AccountBook::GroupEntry>& AccountBook::group_entry(gid_t group) {
  auto at = groups_.find(group);
  if (at != groups_.end()) return at->second;
  std::optional<GroupEntry> entry;
  if (auto record = read_group_record(group)) entry = GroupEntry{record->first, std::move(record->second)};
  return groups_.emplace(group, std::move(entry)).first->second;
}

const std::vector<AccountBook::Account>& AccountBook::accounts() {
  if (!accounts_) {
    auto listed = list_all();
    listed_in_full_ = listed.has_value() && account_sources_list_all(whole_file("/etc/nsswitch.conf"));
    accounts_ = listed ? std::move(*listed) : std::vector<Account>{};
  }
  return *accounts_;
}

const std::string& AccountBook::own_name() {
  if (!own_name_) own_name_ = account_name(::getuid()).value_or("");
  return *own_name_;
}

bool AccountBook::names_root(const std::string& name) {
  const auto& all = accounts();
  return std::any_of(all.begin(), all.end(),
                     [&](const Account& account) { return account.uid == 0 && account.name == name; });
}

std::string AccountBook::group_name(gid_t group) {
  const auto& entry = group_entry(group);
  return entry ? entry->name : std::to_string(group);
}

bool AccountBook::own_private_group(gid_t group) {
  if (group != ::getgid()) return false;
  const auto& entry = group_entry(group);
  if (!entry) return false;
  const std::string& self = own_name();
  for (const std::string& member : entry->members) {
    if (self.empty() || member != self) return false;
  }
  const uid_t me = ::getuid();
  for (const Account& account : accounts()) {
    if (account.group == group && account.uid != me && account.uid != 0) return false;
  }
  return listed_in_full_ || (!self.empty() && entry->name == self);
}

std::vector<std::string> AccountBook::other_holders(gid_t group) {
  std::vector<std::string> holders;
  auto add = [&](const std::string& name) {
    if (std::find(holders.begin(), holders.end(), name) == holders.end()) holders.push_back(name);
  };
  const std::string self = own_name();
  if (const auto& entry = group_entry(group)) {
    for (const std::string& member : entry->members) {
      if (member != self && !names_root(member)) add(member);
    }
  }
  const uid_t me = ::getuid();
  for (const Account& account : accounts()) {
    if (account.group == group && account.uid != me && account.uid != 0)
      add(account.name.empty() ? std::to_string(account.uid) : account.name);
  }
  return holders;
}

}  // namespace kovra::platform::folders
