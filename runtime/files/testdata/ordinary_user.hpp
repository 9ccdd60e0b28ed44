// Running part of a test as an ordinary user, where folder and file permissions hold: root may read
// and write anything.
#pragma once
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kovra::runtime::testing {

// Runs `act` in a child process as "nobody" when the tests run as root, as the current user
// otherwise; returns what `act` reported. The child has only the calling thread: `act` must not wait
// on pool threads.
inline std::string as_ordinary_user(const std::function<std::string()>& act) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = "cannot become nobody";
    } else {
      out = act();
    }
    [[maybe_unused]] const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace kovra::runtime::testing
