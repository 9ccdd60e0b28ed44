// Moving a finished file to a name that must not exist yet, on every file system that can do it
// without ever replacing a file.
//
// renameat2 with RENAME_NOREPLACE does it in one step where the file system offers the flag. FUSE file
// systems (bindfs, sshfs and the like) and NFS answer EINVAL instead (ENOSYS or EOPNOTSUPP elsewhere).
// There the file is hard-linked under the new name, which fails with EEXIST when the name is taken,
// just as the flag does, and then the old name is removed. A file system that refuses hard links too
// gets no substitute: copying into an exclusively created file could leave a torn file after a crash,
// so the move is refused with the link's error and the file stays under its old name.
#pragma once
#include <expected>

#include "platform/fs/syscalls.hpp"

namespace kovra::platform::fs {

// Moves `from` (in from_dir) to `to` (in to_dir) only when no entry, not even a dangling link, is
// named `to`; EEXIST when one is. Both names must be on one file system. Afterwards the file is under
// `to` alone, or nothing changed. The error is errno.
std::expected<void, int> rename_no_replace(Syscalls& sys, int from_dir, const char* from, int to_dir,
                                           const char* to);

}  // namespace kovra::platform::fs
