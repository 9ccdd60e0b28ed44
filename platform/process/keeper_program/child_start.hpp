// How a run's holder starts the run's program: a clone that shares the holder's memory until it
// calls execve (the holder waits meanwhile, as with vfork), running on a stack the keeper made once
// for every start. posix_spawn maps a fresh stack for each start and unmaps it afterwards, and on a
// machine with several processors the unmapping makes the kernel flush that range from each
// processor the process ran on, which costs more than all the rest of its part of a start. The child sets back to
// the default the signal dispositions the keeper changed, takes a process group of its own, gets
// the three standard descriptors and nothing else open, the working folder, the request's address
// space limit and the confinement of its file access (file_confinement.hpp) when it has them, and an
// empty signal mask, and runs the program.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "platform/process/fd.hpp"
#include "platform/process/keeper_wire.hpp"

namespace kovra::platform::process {

class ChildStarter {
 public:
  // Notes which signal dispositions of the calling process are not the default: made once the
  // keeper has set its own.
  ChildStarter();

  // Starts the request with fds[0..2] as its standard input, output and error. Returns 0 and sets
  // `pid` and `pidfd` (a pidfd of the child, made by the clone itself), or the errno of the step
  // that failed (the failed child is reaped already).
  int start(const SpawnRequest& request, const int fds[3], pid_t& pid, UniqueFd& pidfd);

 private:
  std::unique_ptr<char[]> stack_;
  std::uint64_t changed_ = 0;  // bit sig - 1: a signal whose disposition the child sets back to the default
};

}  // namespace kovra::platform::process
