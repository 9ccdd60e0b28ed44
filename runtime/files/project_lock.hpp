// The write lock of a project: every write of the application into a project holds it, in every
// window (process) of this user, so writes into one project take turns. It is a lock file in the
// application's private lock folder (platform/folders private_lock_folder()), named after the project
// root's device and inode, so only this user's processes can take it: a lock that another local user
// takes on the project folder itself, or on anything in it, holds no write up.
#pragma once
#include <chrono>
#include <expected>
#include <string>

#include "platform/fs/private_lock.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime {

// Why the write lock was not had: kBusy, kCancelled or kUnavailable as the private lock says, and for
// kUnavailable what stands in the way (runtime/files/write_lock_obstacle.hpp: ": " and the folder or
// file, what is wrong with it and what to do; empty when nothing can be seen).
struct WriteLockFailure {
  platform::fs::LockFailure failure = platform::fs::LockFailure::kUnavailable;
  std::string obstacle;
};

// Takes the write lock of the project whose root folder `root` is (a descriptor of it, O_PATH is
// enough), waiting at most `wait` while another write holds it and looking at `cancel` (may be null)
// between tries.
std::expected<platform::fs::PrivateLock, WriteLockFailure> lock_project_for_writing(
    int root, std::chrono::milliseconds wait, const core::CancellationToken* cancel);

}  // namespace kovra::runtime
