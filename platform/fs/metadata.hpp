// Carries what an inode holds beside its bytes from one open file to another: owner and group, and
// the extended attributes (POSIX ACLs travel as "system.posix_acl_access"). The atomic replace of the
// project writer uses it so a rewritten file keeps them. Best effort by design: whatever this process
// may not set (another owner without CAP_CHOWN, "trusted." and most "security." attributes without
// privileges, attributes the target file system does not support) is left out and the write goes on.
// The permission bits are not touched here: the writer sets them afterwards, since a change of owner
// can clear set-user-ID and set-group-ID bits.
#pragma once

namespace kovra::platform::fs {

void carry_over_metadata(int from_fd, int to_fd);

}  // namespace kovra::platform::fs
