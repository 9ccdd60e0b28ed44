// An owned file descriptor, closed exactly once. Pipes, pidfds and held folder handles of the process
// layer travel as UniqueFd so that every early return releases them.
#pragma once
#include <unistd.h>

#include <utility>

namespace kovra::platform::process {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends of one pipe, each close-on-exec: a child receives only the ends that are explicitly
// duplicated onto its standard descriptors, so no run ever inherits another run's pipe ends.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Returns the errno of pipe2 on failure.
int make_pipe(Pipe& out) noexcept;

}  // namespace kovra::platform::process
