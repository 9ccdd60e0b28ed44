// Running part of a test as an ordinary user, where folder and file permissions hold: root may read
// and write anything.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/folders/access_test_support.hpp"

namespace kovra::runtime::testing {

// In a child process: becomes "nobody" when the tests run as root; stays the current user otherwise.
inline bool become_ordinary_user() {
  return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
}

// Runs `act` in a child process as "nobody" when the tests run as root, as the current user
// otherwise; returns what `act` reported. The child has only the calling thread: `act` must not wait
// on pool threads.
inline std::string as_ordinary_user(const std::function<std::string()>& act) {
  return test::in_child([&] { return become_ordinary_user() ? act() : std::string("cannot become nobody"); });
}

// Another process, run as "nobody" when the tests run as root (as the current user otherwise), that
// opens `path` read-only and holds an exclusive flock on it until this object is gone: what any local
// user who may read a folder can do to it.
class LockHeldByOrdinaryUser {
 public:
  explicit LockHeldByOrdinaryUser(const std::filesystem::path& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char said = 'n';
      if (become_ordinary_user()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) said = 'h';
      }
      [[maybe_unused]] const ssize_t n = ::write(ready[1], &said, 1);
      char byte = 0;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char said = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'h';
    ::close(ready[0]);
  }
  LockHeldByOrdinaryUser(const LockHeldByOrdinaryUser&) = delete;
  LockHeldByOrdinaryUser& operator=(const LockHeldByOrdinaryUser&) = delete;
  ~LockHeldByOrdinaryUser() {
    if (release_ >= 0) ::close(release_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  // True once the other process holds the lock.
  bool holds() const { return holds_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holds_ = false;
};

}  // namespace kovra::runtime::testing
