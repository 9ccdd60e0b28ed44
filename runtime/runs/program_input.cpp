#include "runtime/runs/program_input.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace kovra::runtime::runs {
namespace {

// Writes everything; false on a failure or a write that accepts nothing. SIGPIPE is blocked on this
// thread for the write and a pending one taken back, so a closed pipe is an EPIPE failure here and
// never ends the process, whatever the process's own disposition of the signal.
bool write_input(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool written = true;
  bool broken_pipe = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_pipe = n < 0 && errno == EPIPE;
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken_pipe && !sigismember(&previous, SIGPIPE)) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

std::expected<void, std::string> write_program_input(process::StdinSlot& slot,
                                                     std::optional<std::string_view> line) {
  auto pipe = slot.lock();
  if (!pipe) return std::unexpected(std::string(kStdinNotReady));
  if (!line) {
    (*pipe)->reset();
    return {};
  }
  if (!**pipe) return std::unexpected(std::string(kStdinNotOpen));
  std::string bytes(*line);
  bytes += '\n';
  if (!write_input((**pipe)->get(), bytes)) return std::unexpected(std::string(kStdinClosedByProgram));
  return {};
}

}  // namespace kovra::runtime::runs
