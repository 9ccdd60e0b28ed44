// For the crash tests: starts a child program that writes one byte to its standard output when it is
// about to start the work under test, waits for that byte, then kills the child with SIGKILL after the
// given time (or, without one, lets it finish) and reaps it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kovra::test {

struct ChildRun {
  int status = 0;                                     // waitpid status
  std::chrono::steady_clock::duration after_ready{};  // from the ready byte to the child's end
};

inline ChildRun run_ready_child(const char* program, const std::vector<std::string>& args,
                                std::optional<std::chrono::steady_clock::duration> kill_after) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
  std::vector<const char*> argv = {program};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  EXPECT_EQ(spawned, 0);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  EXPECT_EQ(got, 1) << "the child ended before it was ready";
  const auto start = std::chrono::steady_clock::now();
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  ChildRun run;
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.after_ready = std::chrono::steady_clock::now() - start;
  return run;
}

}  // namespace kovra::test
