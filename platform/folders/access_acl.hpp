// Whom a file's access lets write it besides its owner, as the kernel decides a write: by the mode's
// group and other bits, or, where the file has an access ACL (system.posix_acl_access), by that ACL's
// entries with its mask applied. The mode's group bits alone mislead there: they show the mask, so a
// folder shared with one colleague by a named entry looks like one its group may write, and a folder
// an admin shared with this user looks like one the group root may write.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <vector>

namespace kovra::platform::folders {

struct WriteAccess {
  bool everyone = false;            // the other class
  bool owning_group = false;        // the owning group's entry (mask applied)
  std::vector<uid_t> named_users;   // the ACL's named users that may write (mask applied)
  std::vector<gid_t> named_groups;  // the ACL's named groups that may write (mask applied)
};

// The write access of `file` (links followed) whose mode is `mode`. A file system that keeps no POSIX
// ACLs (ENOTSUP) is judged by the mode alone; NFSv4 ACLs are not read. errno when the ACL cannot be
// read for another reason.
std::expected<WriteAccess, int> write_access(const std::filesystem::path& file, mode_t mode);

}  // namespace kovra::platform::folders
