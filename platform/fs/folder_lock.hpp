// An exclusive lock on a folder, shared by every process of the application: the project writer
// takes it on the project root before it checks the first original and holds it until its last
// rename (or its rollback) is done, so that two windows on one project take turns, and the second of
// two writes made from the same original finds the file changed instead of silently replacing the
// first one's result.
//
// The lock is flock(2) on a descriptor of the folder itself, opened for the lock from a descriptor
// the caller already checked (never by its path again). A flock belongs to the open file description,
// so two threads of one process that each open their own descriptor take turns as well. Nothing is
// written into the folder: a lock file would show in the project's own listing. The lock ends when
// the returned descriptor closes, also when the process ends in any way.
#pragma once
#include <chrono>
#include <expected>

#include "platform/fs/unique_fd.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::platform::fs {

enum class FolderLockFailure {
  kBusy,        // another holder kept the lock for the whole wait
  kCancelled,   // the token fired while waiting
  kUnavailable  // the folder could not be opened or locked
};

// Takes the lock on `folder` (a descriptor of a folder, O_PATH is enough), waiting while another
// holder has it: at most `wait`, looking at `cancel` (may be null) between tries.
std::expected<UniqueFd, FolderLockFailure> lock_folder_exclusive(int folder, std::chrono::milliseconds wait,
                                                                 const core::CancellationToken* cancel);

}  // namespace kovra::platform::fs
