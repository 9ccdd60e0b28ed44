// For tests of who may write a folder: a judgement in a few words, the same whichever process made
// it, so that a child that became another account can hand it back as text; and who holds a group
// as the account database a test sees lists it, for expectations read from the same database the
// judgement reads.
#pragma once
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "platform/folders/folders.hpp"

namespace kovra::platform::folders::test_text {

// "closed", or who may write it ("owner N", "everyone", "group G", "user U") with how ("by ACL",
// "default" for a default ACL, "sticky", "unlisted" where the account database may not list every
// account) and the holders of a group sorted, each after " +"; or the error.
inline std::string described(const std::expected<std::optional<FolderOpenness>, int>& judged) {
  if (!judged) return std::string("error ") + std::strerror(judged.error());
  if (!*judged) return "closed";
  const FolderOpenness& why = **judged;
  constexpr const char* kWho[] = {"owner", "everyone", "group", "user"};
  std::string out = kWho[static_cast<int>(why.who)];
  if (!why.name.empty()) out += " " + why.name;
  if (why.by_acl) out += " by ACL";
  if (why.default_acl) out += " default";
  if (why.sticky) out += " sticky";
  if (why.accounts_unlisted) out += " unlisted";
  std::vector<std::string> holders = why.holders;
  std::sort(holders.begin(), holders.end());
  for (const std::string& holder : holders) out += " +" + holder;
  return out;
}

// A place's judgement: "closed", or the part found described, " at " its path and, for a part on
// the way through a link, " via " the link; or "error E at P".
inline std::string placed(const PlaceJudgement& judged) {
  if (!judged)
    return "error " + std::string(std::strerror(judged.error().error)) + " at " +
           judged.error().folder.string();
  if (!*judged) return "closed";
  const OpenFolder& open = **judged;
  std::string out = described(std::optional<FolderOpenness>(open.why)) + " at " + open.folder.string();
  if (!open.link.empty()) out += " via " + open.link.string();
  return out;
}

// The accounts besides `except` and root that hold the group, as the account database lists them:
// its members and the accounts whose primary group it is, sorted, each after " +".
inline std::string holders_of(gid_t group, uid_t except) {
  std::vector<std::string> others;
  std::vector<std::string> trusted;
  ::setpwent();
  while (const ::passwd* entry = ::getpwent()) {
    if (entry->pw_uid == except || entry->pw_uid == 0) {
      trusted.emplace_back(entry->pw_name);
    } else if (entry->pw_gid == group) {
      others.emplace_back(entry->pw_name);
    }
  }
  ::endpwent();
  if (const ::group* entry = ::getgrgid(group)) {
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
      if (std::find(trusted.begin(), trusted.end(), *member) == trusted.end()) others.emplace_back(*member);
    }
  }
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  std::string out;
  for (const std::string& name : others) out += " +" + name;
  return out;
}

}  // namespace kovra::platform::folders::test_text
