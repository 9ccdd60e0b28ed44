// Shared by the process tests: the helper child program (and a copy of it that the process runner
// starts wherever the checkout lies), a scratch folder, waits that end when the run that would
// satisfy them has ended, small /proc looks and a way to catch a run holder at one moment of a start.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/private_scratch_test.hpp"
#include "platform/process/tree.hpp"

namespace kovra::testing_process {

// Starts a program as a run, with /dev/null as its standard input, output and error.
inline std::unique_ptr<platform::process::ProcessTree> spawn_program(const std::string& program,
                                                                     std::vector<std::string> args) {
  platform::process::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  platform::process::SpawnRequest request;
  request.program = program;
  request.arguments = std::move(args);
  request.working_dir = "/";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = platform::process::spawn_tree(request);
  EXPECT_TRUE(tree.has_value());
  return tree ? std::move(*tree) : nullptr;
}

#ifdef KOVRA_PROCESS_HELPER
// The helper where the build made it, for the tests that start it themselves: spawn_tree starts a
// program wherever it lies.
inline const std::string kHelper = KOVRA_PROCESS_HELPER;

inline std::unique_ptr<platform::process::ProcessTree> spawn_helper(std::vector<std::string> args) {
  return spawn_program(kHelper, std::move(args));
}

// The helper for the tests that start it through the process runner, which refuses a program below a
// folder others may write, as the build tree is in a checkout below /tmp: a copy in the tests' private
// folder, under the helper's own file name (the run service names the program in its notices).
inline const std::string& private_helper() {
  static const std::string copy = ::kovra::test::private_copy_of_program(kHelper).string();
  return copy;
}
#endif

// Waits until the tree's direct child has ended (up to a few seconds) and says how.
inline platform::process::ChildState wait_child(platform::process::ProcessTree& tree) {
  for (int i = 0; i < 1000; ++i) {
    auto state = tree.poll_child();
    if (state.kind != platform::process::ChildState::Running) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// A scratch folder in the tests' private folder, where a run may start (none starts below a folder
// others may change, as /tmp is).
class ScratchDir {
 public:
  ScratchDir() { path_ = ::kovra::test::make_private_test_folder("kovra-process-").string(); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits for a file that the helper writes atomically and returns its first number. The bound is
// generous: on a loaded machine a sanitized helper can take many seconds to start and fork. Once
// `ended` says the run that was to write it has returned (a refused start among its ways), the file is
// read once more and the wait gives up at once.
inline std::optional<long> wait_for_number(const std::string& path,
                                           const std::function<bool()>& ended = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before the file is read: what the run wrote before it returned is read below.
    const bool over = ended && ended();
    std::ifstream in(path);
    long value = 0;
    if (in >> value) return value;
    if (over) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The /proc stat line of a process, or nothing once it is gone. Read with plain read(2): a process
// reaped between the open and the read makes the read fail with ESRCH, which a std::ifstream turns
// into an exception.
inline std::optional<platform::process::ProcInfo> proc_stat_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return platform::process::parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// True while the pid names a process that has not ended (a zombie counts as ended).
inline bool alive(pid_t pid) {
  auto info = proc_stat_of(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// The run holder of a program that is still there (running, or ended and not yet reaped): its parent.
inline pid_t holder_of_program(pid_t program) {
  const auto info = proc_stat_of(program);
  return info ? info->ppid : 0;
}

// Waits until a released run's holder has reaped the run's program and sleeps: it has said it is
// free and waits for the next start. False when it did not come to that.
inline bool wait_until_idle(pid_t holder, pid_t program) {
  for (int i = 0; i < 6000; ++i) {
    const auto p = proc_stat_of(program);
    const auto h = proc_stat_of(holder);
    if ((!p || p->ppid != holder) && h && h->state == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Catches a run holder right after it has started the next program it is sent, before it can say so,
// and leaves it stopped there, as a SIGSTOP from anyone at that moment would: the holder has taken
// the start and its program runs, and the holder reports nothing until continued. The holder descends
// from the test, so the test may trace it; it watches only for the end of the holder's start of a
// program (the clone that waits for the program's exec).
class HolderCatch {
 public:
  explicit HolderCatch(pid_t holder)
      : holder_(holder), traced_(::ptrace(PTRACE_SEIZE, holder, nullptr, PTRACE_O_TRACEVFORKDONE) == 0) {}
  ~HolderCatch() {
    if (traced_) ::ptrace(PTRACE_DETACH, holder_, nullptr, 0);
  }
  HolderCatch(const HolderCatch&) = delete;
  HolderCatch& operator=(const HolderCatch&) = delete;

  // False when this system does not let the test trace the holder.
  bool traced() const { return traced_; }

  // Waits until the holder has started a program; false once `given_up` says the start ended without
  // it, or when the holder ended. Then waits for `program_done` (the program's own sign that it has
  // run), stops the holder and lets go of it.
  bool stop_after_start(const std::function<bool()>& given_up, const std::function<bool()>& program_done) {
    if (!traced_) return false;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(holder_, &status, __WALL | WNOHANG);
      if (got < 0 || (got > 0 && !WIFSTOPPED(status))) return false;
      if (got == 0) {
        if (given_up()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_VFORK_DONE << 8))) break;
      // A signal on its way to the holder: it goes on with it.
      ::ptrace(PTRACE_CONT, holder_, nullptr, WSTOPSIG(status));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!program_done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sent while the holder waits for its tracer, the stop takes it the moment it is let go.
    ::kill(holder_, SIGSTOP);
    traced_ = ::ptrace(PTRACE_DETACH, holder_, nullptr, 0) != 0;
    return !traced_;
  }

 private:
  pid_t holder_;
  bool traced_;
};

}  // namespace kovra::testing_process
