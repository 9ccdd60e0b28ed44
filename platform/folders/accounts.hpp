// Who holds each group, read from the account database, for judging whether a write a group is given
// is a write of someone besides this user and root. A group's member list does not name the accounts
// whose primary group it is, so the password database is listed too. The database is read once per
// change of it: one book for the process, replaced when account_database_generation() moves, so that
// a machine with thousands of accounts pays for reading them once, not at every program start.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra::platform::folders {

// A number that changes whenever the account database changes (the stamps of /etc/passwd,
// /etc/group and /etc/nsswitch.conf): a verdict that rests on who holds a group is remembered only
// with the number it was made under. While one of those files changed within the last seconds (a
// change within one tick of the file system's clock would leave its stamp as it was), every call
// answers a number of its own, so that nothing is remembered under it.
std::uint64_t account_database_generation();

class AccountBook {
 public:
  // The book of the database as it is under `generation` (account_database_generation()): the one
  // the process holds when it was read under the same number, else one read now.
  static std::shared_ptr<const AccountBook> current(std::uint64_t generation);

  // The database as it is now, read afresh.
  static std::shared_ptr<const AccountBook> read_now();

  // The group's name in the group database, or its number when the database has none.
  std::string group_name(gid_t group) const;

  // True when no account besides this user and root holds the group, so that a write it is given is
  // no one else's: its member list names no one but this user and root, and no other account has it
  // as its primary group, whatever its name (a `staff` group with no members, a `users` group that
  // holds this user alone). A group the database has no record of is held by someone unknown. Where
  // the database may not list every account (listed_in_full() false), only this user's own private
  // group counts: this user's primary group, bearing the account's own name, held by no other
  // account the database lists.
  bool held_by_no_other(gid_t group) const;

  // The accounts besides this user and root that hold the group, by name: those its member list
  // names, then those whose primary group it is, each once.
  std::vector<std::string> other_holders(gid_t group) const;

  // False when the database may not list every account: nsswitch.conf names a source that may not
  // list its accounts (SSSD, LDAP, winbind, NIS), or listing failed.
  bool listed_in_full() const { return listed_in_full_; }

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

  AccountBook() = default;
  const std::optional<GroupEntry>& group_entry(gid_t group) const;
  bool names_root(const std::string& name) const;
  bool member_is_another(const std::string& member) const;

  uid_t self_ = 0;
  gid_t self_group_ = 0;
  std::string self_name_;
  bool listed_in_full_ = false;
  std::vector<std::string> root_names_;
  // The accounts, by their primary group.
  std::unordered_map<gid_t, std::vector<Account>> by_primary_group_;
  // The groups listed when the book was read, and those looked up since (a directory service
  // answers a look-up for a group it does not list).
  mutable std::mutex groups_lock_;
  mutable std::unordered_map<gid_t, std::optional<GroupEntry>> groups_;
};

// True when every source nsswitch.conf names for passwd and for group lists all its accounts
// (files, altfiles, systemd). `conf` is the file's text; nothing (no file) counts as not in full.
bool account_sources_list_all(const std::optional<std::string>& conf);

}  // namespace kovra::platform::folders
