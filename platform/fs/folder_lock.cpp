#include "platform/fs/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "core/cancel.hpp"

namespace kovra::platform::fs {

namespace {
// How often a waiting writer tries again. A write into a project takes milliseconds, so a short step
// keeps the second window's wait close to the first one's write.
constexpr auto kRetryStep = std::chrono::milliseconds(2);
}  // namespace

std::expected<UniqueFd, FolderLockFailure> lock_folder_exclusive(int folder, std::chrono::milliseconds wait,
                                                                 const core::CancellationToken* cancel) {
  // "." of the checked descriptor is that very folder, whatever its path names by now.
  UniqueFd lock(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) return std::unexpected(FolderLockFailure::kUnavailable);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(FolderLockFailure::kCancelled);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(FolderLockFailure::kUnavailable);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(FolderLockFailure::kBusy);
    if (cancel != nullptr) {
      if (cancel->wait_for(kRetryStep)) return std::unexpected(FolderLockFailure::kCancelled);
    } else {
      std::this_thread::sleep_for(kRetryStep);
    }
  }
}

}  // namespace kovra::platform::fs
