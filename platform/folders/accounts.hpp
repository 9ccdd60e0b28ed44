// Who may hold a group, read from the account database, for judging whether a folder that the group
// may write is written by this user alone. A group's member list does not name the accounts whose
// primary group it is, so the password database is listed too: once per AccountBook (one judgement's
// walk up the folders), and only when a judgement needs it, since listing it may take a while on a
// machine whose accounts come from a directory service.
#pragma once
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform::folders {

class AccountBook {
 public:
  // The group's name in the group database, or its number when the database has none.
  std::string group_name(gid_t group);

  // True when no account besides this user and root can hold the group, so that a folder it may
  // write is written by no one else: it is this user's primary group, its member list names no one
  // but this user, and no other account has it as its primary group. Where the databases may not
  // list every account (nsswitch.conf names a source other than files, altfiles and systemd for
  // passwd or group, as SSSD, LDAP or winbind, which often do not list their accounts), the group
  // must also bear this user's own account name, as a user's private group does. A group the
  // database has no record of is not private.
  bool own_private_group(gid_t group);

  // The accounts besides this user and root that hold the group, by name: those its member list
  // names, then those whose primary group it is, each once.
  std::vector<std::string> other_holders(gid_t group);

 private:
  struct Account {
    uid_t uid = 0;
    gid_t group = 0;
    std::string name;
  };
  struct GroupEntry {
    std::string name;
    std::vector<std::string> members;
  };

  // The whole password database; nothing when listing it failed.
  static std::optional<std::vector<Account>> list_all();
  const std::optional<GroupEntry>& group_entry(gid_t group);
  const std::vector<Account>& accounts();
  const std::string& own_name();
  bool names_root(const std::string& name);

  std::map<gid_t, std::optional<GroupEntry>> groups_;
  std::optional<std::vector<Account>> accounts_;
  // False when the list may lack accounts: a source that may not list them, or a failed listing.
  bool listed_in_full_ = false;
  std::optional<std::string> own_name_;
};

// True when every source nsswitch.conf names for passwd and for group lists all its accounts
// (files, altfiles, systemd). `conf` is the file's text; nothing (no file) counts as not in full.
bool account_sources_list_all(const std::optional<std::string>& conf);

}  // namespace kovra::platform::folders
