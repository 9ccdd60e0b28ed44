#include "runtime/files/project_lock.hpp"

#include <sys/stat.h>

#include <string>

#include "platform/folders/folders.hpp"
#include "runtime/files/write_lock_obstacle.hpp"

namespace kovra::runtime {

std::expected<platform::fs::PrivateLock, WriteLockFailure> lock_project_for_writing(
    int root, std::chrono::milliseconds wait, const core::CancellationToken* cancel) {
  using platform::fs::LockFailure;
  // The folder itself names the lock, whatever path leads to it: two windows that opened one project
  // through different paths (through a symbolic link, say) share it.
  struct stat st {};
  if (root < 0 || ::fstat(root, &st) != 0)
    return std::unexpected(WriteLockFailure{LockFailure::kUnavailable});
  const std::string name = "project-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
  auto folder = platform::folders::private_lock_folder();
  if (!folder) return std::unexpected(WriteLockFailure{LockFailure::kUnavailable, write_lock_obstacle(name)});
  auto lock = platform::fs::take_private_lock(*folder, name, wait, cancel);
  if (lock) return std::move(*lock);
  if (lock.error() != LockFailure::kUnavailable) return std::unexpected(WriteLockFailure{lock.error()});
  return std::unexpected(WriteLockFailure{LockFailure::kUnavailable, write_lock_obstacle(name)});
}

}  // namespace kovra::runtime
