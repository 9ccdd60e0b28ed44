// Whether a file system's own time stamps tell that a file or folder changed. A rescan that trusts
// them skips what an earlier read found unchanged; it may do so only where they cannot lie.
#pragma once
#include "platform/fs/syscalls.hpp"

namespace kovra::platform::fs {

// True when the file system that holds the open `fd` gives every file and folder a status-change
// time that moves with each change of its bytes, entries or metadata and that no user call can set,
// and inode numbers that stay with their files while it is mounted: ext2/3/4, xfs, btrfs, f2fs,
// tmpfs, and overlayfs (which reports its layers' own). False for every other type, and when the
// type cannot be read: FAT and exFAT keep no change time (the kernel reports the last write, which
// any program can set back) and number their files anew at each mount; on NTFS the change time can
// be set from Windows; FUSE and network file systems report whatever their server says.
bool keeps_change_times(Syscalls& sys, int fd);

}  // namespace kovra::platform::fs
