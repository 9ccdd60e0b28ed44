// An exclusive lock that only this user's processes can take, shared by every process of the
// application: flock(2) on a named file in a folder that no one else may enter (this user's own real
// folder, no permission bits for group or others; the file 0600). A lock on anything others can open
// (a project folder, a file in it) could be taken by any local user who can read it and would hold
// this user's writes up; the file here cannot even be opened by them.
//
// The lock ends when the process ends in any way. Releasing it removes the file's name first, while
// still holding the lock, so the folder keeps no file between uses; a process that was waiting on the
// removed file notices that its file is no longer the one under the name and takes the lock again on
// the one that is, so two processes never both hold "the" lock. A flock belongs to the open file
// description: two threads of one process that each take the lock take turns as well.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::platform::fs {

enum class LockFailure {
  kBusy,        // another holder kept the lock for the whole wait
  kCancelled,   // the token fired while waiting
  kUnavailable  // the folder is not private, or the file could not be made, opened or locked
};

// A held lock; it is released when the object is destroyed (or release() is called).
class PrivateLock {
 public:
  PrivateLock() = default;
  PrivateLock(UniqueFd folder, std::string name, UniqueFd file)
      : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}
  PrivateLock(PrivateLock&&) noexcept = default;
  PrivateLock& operator=(PrivateLock&& other) noexcept {
    if (this != &other) {
      release();
      folder_ = std::move(other.folder_);
      name_ = std::move(other.name_);
      file_ = std::move(other.file_);
    }
    return *this;
  }
  PrivateLock(const PrivateLock&) = delete;
  PrivateLock& operator=(const PrivateLock&) = delete;
  ~PrivateLock() { release(); }

  bool held() const { return file_.valid(); }
  void release();

 private:
  UniqueFd folder_;
  std::string name_;
  UniqueFd file_;
};

// Takes the lock `name` (one path component) in `folder`, waiting while another holder has it: at
// most `wait`, looking at `cancel` (may be null) between tries. The folder must be a real folder (not
// a link) of this user with no permission bits for group or others, and a file already under the
// name a plain file of this user: kUnavailable otherwise.
std::expected<PrivateLock, LockFailure> take_private_lock(const std::filesystem::path& folder,
                                                          std::string_view name,
                                                          std::chrono::milliseconds wait,
                                                          const core::CancellationToken* cancel);

}  // namespace kovra::platform::fs
