// Process runner figures against a plain floor:
//   1. start and reap 500 `true` processes: run_process_tree vs posix_spawn + waitpid;
//   2. stream 100 MB through a child's stdout: run_process_tree (reader threads, channel, decoding,
//      sink) vs posix_spawn + a read loop.
// Prints the times and the ratios. Run: build/release/bench/bench_process
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/process/runner.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kovra::runtime::process::Action;
using kovra::runtime::process::RunCommand;
using kovra::runtime::process::RunnerLimits;
using kovra::runtime::process::StdinSlot;
using kovra::runtime::process::StopFlag;

constexpr int kSpawns = 500;
constexpr long kStreamBytes = 100L * 1000 * 1000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

double floor_spawn(const std::string& program) {
  auto start = Clock::now();
  for (int i = 0; i < kSpawns; ++i) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status;
    ::waitpid(pid, &status, 0);
  }
  return seconds_since(start);
}

double runner_spawn(const std::string& program) {
  auto start = Clock::now();
  for (int i = 0; i < kSpawns; ++i) {
    RunCommand command;
    command.program = program;
    command.working_dir = "/";
    command.action = Action::Build;
    StopFlag stop{false};
    StdinSlot slot;
    auto result = run_process_tree(std::move(command), stop, slot, [](auto, auto) { return false; });
    if (!result) return -1;
  }
  return seconds_since(start);
}

double floor_stream(const std::string& head, long* received) {
  auto start = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string count = std::to_string(kStreamBytes);
  char* argv[] = {const_cast<char*>(head.c_str()), const_cast<char*>("-c"), count.data(),
                  const_cast<char*>("/dev/zero"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, head.c_str(), &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::vector<char> buffer(4096);
  *received = 0;
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) *received += n;
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return seconds_since(start);
}

double runner_stream(const std::string& head, long* received) {
  auto start = Clock::now();
  RunCommand command;
  command.program = head;
  command.arguments = {"-c", std::to_string(kStreamBytes), "/dev/zero"};
  command.working_dir = "/";
  command.action = Action::Build;
  StopFlag stop{false};
  StdinSlot slot;
  RunnerLimits limits;
  limits.output_cap = static_cast<std::uint64_t>(kStreamBytes) * 2;
  *received = 0;
  auto result = run_process_tree(
      std::move(command), stop, slot,
      [&](std::string_view stream, std::string_view text) {
        if (stream == "stdout") *received += static_cast<long>(text.size());
        return false;
      },
      limits);
  if (!result) return -1;
  return seconds_since(start);
}

}  // namespace

int main() {
  const std::string true_program = find_program("true");
  const std::string head = find_program("head");
  double floor_s = floor_spawn(true_program);
  double runner_s = runner_spawn(true_program);
  std::printf("spawn+reap %d x true: floor %.3f s (%.2f ms each), runner %.3f s (%.2f ms each), ratio %.2f\n",
              kSpawns, floor_s, floor_s * 1000 / kSpawns, runner_s, runner_s * 1000 / kSpawns,
              runner_s / floor_s);
  long floor_bytes = 0;
  long runner_bytes = 0;
  double floor_t = floor_stream(head, &floor_bytes);
  double runner_t = runner_stream(head, &runner_bytes);
  std::printf("stream %ld bytes: floor %.3f s (%.0f MB/s), runner %.3f s (%.0f MB/s), ratio %.2f\n",
              kStreamBytes, floor_t, floor_bytes / floor_t / 1e6, runner_t, runner_bytes / runner_t / 1e6,
              runner_t / floor_t);
  return floor_s > 0 && runner_s > 0 && floor_bytes == kStreamBytes && runner_bytes == kStreamBytes ? 0 : 1;
}
