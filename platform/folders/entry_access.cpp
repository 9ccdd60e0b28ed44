#include "platform/folders/entry_access.hpp"

#include <algorithm>
#include <string>

#include "platform/folders/access_acl.hpp"
#include "platform/folders/access_judge.hpp"
#include "platform/folders/entry_stamp.hpp"

namespace kovra::platform::folders {
namespace {

FolderOpenness opened_to_group(gid_t group, bool by_acl, bool default_acl, const AccountBook& book) {
  return FolderOpenness{.who = OpenTo::kGroup,
                        .name = book.group_name(group),
                        .by_acl = by_acl,
                        .default_acl = default_acl,
                        .holders = book.other_holders(group),
                        .accounts_unlisted = !book.listed_in_full()};
}

// Who else the write access lets write, the owner aside: everyone, the group `group` its group entry
// stands for, its named users, its named groups; the first of them that is someone else. `used_book`
// is set when the account database was asked.
std::optional<FolderOpenness> others_in(const WriteAccess& access, gid_t group, bool sticky, bool default_acl,
                                        Accounts& accounts, bool& used_book) {
  if (access.everyone)
    return FolderOpenness{.who = OpenTo::kEveryone, .sticky = sticky, .default_acl = default_acl};
  if (access.owning_group) {
    used_book = true;
    if (!accounts.book().held_by_no_other(group))
      return opened_to_group(group, false, default_acl, accounts.book());
  }
  for (uid_t user : access.named_users) {
    if (!trusted_owner(user, accounts.self))
      return FolderOpenness{.who = OpenTo::kUser,
                            .name = account_name(user).value_or(std::to_string(user)),
                            .by_acl = true,
                            .default_acl = default_acl};
  }
  for (gid_t named : access.named_groups) {
    used_book = true;
    if (!accounts.book().held_by_no_other(named))
      return opened_to_group(named, true, default_acl, accounts.book());
  }
  return std::nullopt;
}

// True when no one but the owner and this user may write: no group at all, as no one in a rootless
// container can know who holds a group of the host's.
bool only_owner_and_self_write(const WriteAccess& access, uid_t self) {
  return !access.everyone && !access.owning_group && access.named_groups.empty() &&
         std::all_of(access.named_users.begin(), access.named_users.end(),
                     [self](uid_t user) { return user == self; });
}

}  // namespace

FolderOpenness another_owner(uid_t owner) {
  return FolderOpenness{.who = OpenTo::kAnotherOwner,
                        .name = account_name(owner).value_or(std::to_string(owner))};
}

std::expected<AccessVerdict, int> judge_access(const std::filesystem::path& path, const struct stat& st,
                                               Accounts& accounts) {
  AccessVerdict verdict;
  if (S_ISLNK(st.st_mode)) {
    verdict.only_owner_writes = true;
    return verdict;
  }
  // The sticky bit does not help: it keeps this user's own entries theirs, but anyone may still add
  // a name to such a folder at any time. The other bits are the ACL's entry for other, where there is
  // one: a write for everyone is told without reading it.
  if ((st.st_mode & S_IWOTH) != 0) {
    verdict.others = FolderOpenness{.who = OpenTo::kEveryone, .sticky = (st.st_mode & S_ISVTX) != 0};
    return verdict;
  }
  auto access = write_access(path, st.st_mode);
  if (!access) return std::unexpected(access.error());
  verdict.only_owner_writes = only_owner_and_self_write(*access, accounts.self);
  verdict.others = others_in(*access, st.st_gid, false, false, accounts, verdict.used_book);
  if (verdict.others || !S_ISDIR(st.st_mode)) return verdict;
  auto inherited = default_write_access(path);
  if (!inherited) return std::unexpected(inherited.error());
  if (*inherited) {
    // What is made in the folder later gets its group from the folder where the folder passes its
    // group on, else from the process that makes it.
    const gid_t group = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid();
    verdict.others = others_in(**inherited, group, false, true, accounts, verdict.used_book);
  }
  return verdict;
}

}  // namespace kovra::platform::folders
