#include "platform/fs/private_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/cancel.hpp"

namespace kovra::platform::fs {

namespace {

// How often a waiting holder tries again. A write into a project takes milliseconds, so a short step
// keeps the second window's wait close to the first one's write.
constexpr auto kRetryStep = std::chrono::milliseconds(2);

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder, opened without following a link in its place, when it is this user's and closed to
// everyone else.
UniqueFd open_private_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The file under the name, made 0600 when missing; only a plain file of this user is used.
UniqueFd open_lock_file(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
    return UniqueFd();
  return fd;
}

// True when the name still stands for this open file: a holder that released the lock removed the
// name of the file this process opened before it could lock it.
bool still_named(int folder, const std::string& name, int file) {
  struct stat named {};
  struct stat held {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file, &held) == 0 &&
         same_file(named, held);
}

}  // namespace

void PrivateLock::release() {
  if (!file_) return;
  // Removed while still held, so nobody can lock this file and take it for the current one.
  if (folder_ && still_named(folder_.get(), name_, file_.get())) ::unlinkat(folder_.get(), name_.c_str(), 0);
  file_.reset();
  folder_.reset();
}

std::expected<PrivateLock, LockFailure> take_private_lock(const std::filesystem::path& folder,
                                                          std::string_view name,
                                                          std::chrono::milliseconds wait,
                                                          const core::CancellationToken* cancel) {
  const std::string file_name(name);
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string::npos)
    return std::unexpected(LockFailure::kUnavailable);
  UniqueFd dir = open_private_folder(folder);
  if (!dir) return std::unexpected(LockFailure::kUnavailable);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  UniqueFd file;
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) return std::unexpected(LockFailure::kCancelled);
    if (!file) {
      file = open_lock_file(dir.get(), file_name);
      if (!file) return std::unexpected(LockFailure::kUnavailable);
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      if (still_named(dir.get(), file_name, file.get()))
        return PrivateLock(std::move(dir), file_name, std::move(file));
      // The holder before released it and removed its name: the lock is on the file now named so.
      file.reset();
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(LockFailure::kUnavailable);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(LockFailure::kBusy);
    if (cancel != nullptr) {
      if (cancel->wait_for(kRetryStep)) return std::unexpected(LockFailure::kCancelled);
    } else {
      std::this_thread::sleep_for(kRetryStep);
    }
  }
}

}  // namespace kovra::platform::fs
