// Whom an entry's access lets write it besides its owner, as the kernel decides a write: by the mode's
// group and other bits, or, where the entry has an access ACL (system.posix_acl_access), by that ACL's
// entries with its mask applied; and whom a folder's default ACL (system.posix_acl_default) will let
// write what is made in it later. The mode's group bits alone mislead where an ACL is: they show the
// mask, so a folder shared with one colleague by a named entry looks like one its group may write,
// and a folder an admin shared with this user looks like one the group root may write. The ACLs are
// read from their extended attributes in one call each, links not followed.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace kovra::platform::folders {

struct WriteAccess {
  bool everyone = false;            // the other class
  bool owning_group = false;        // the owning group's entry (mask applied)
  std::vector<uid_t> named_users;   // the ACL's named users that may write (mask applied)
  std::vector<gid_t> named_groups;  // the ACL's named groups that may write (mask applied)
};

// The write access of the entry at `path` (a link is not followed) whose mode is `mode`. Where the
// group bits let no write through, no ACL can (they show its mask): the mode alone answers then,
// without a system call. A file system that keeps no POSIX ACLs (ENOTSUP) is judged by the mode
// alone; NFSv4 ACLs are not read. errno when the ACL cannot be read for another reason.
std::expected<WriteAccess, int> write_access(const std::filesystem::path& path, mode_t mode);

// What the default ACL of the folder at `path` (a link is not followed) lets write in what is made in
// it later: `owning_group` stands for its entry for the group a new entry gets, `everyone` for its
// entry for other, each named entry with the default mask applied. Nothing when the folder has no
// default ACL (or its file system keeps none). errno when it cannot be read.
std::expected<std::optional<WriteAccess>, int> default_write_access(const std::filesystem::path& path);

}  // namespace kovra::platform::folders
