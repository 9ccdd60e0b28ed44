// The run keeper: a small process of our own from which every run's program is started, so that a run
// owns exactly its own processes and never outlives the application.
//
// The process layer starts it on the first start of a run (this same executable again, in a mode
// chosen before main runs, so every program that links the process layer has it). For each run it
// forks a run holder (run_holder.hpp), which starts the run's program and is the child subreaper of
// that run alone: a run's orphans come back to its own holder, so the processes of a run are exactly
// those that descend from its holder, whatever other runs do at the same time. Nothing else the
// application starts (a browser opened through the desktop, WebKit's helpers) ever descends from the
// keeper; the application itself is no subreaper. The holder keeps the run's program unreaped until
// the application lets go of the run, so the program's pid, and with it the number of the run's
// process group, cannot pass to another process while the application may still signal it. The
// keeper is a subreaper too, for what a holder leaves. It watches the application through its
// control socket (and PR_SET_PDEATHSIG): once the application is gone, by exit, crash or SIGKILL, it
// kills every process that descends from it, reaps them and ends; each holder also ends its run once
// its status socket closes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/process/fd.hpp"

namespace kovra::platform::process {

struct SpawnRequest {
  std::string program;                 // absolute path; never searched for on PATH
  std::vector<std::string> arguments;  // argv after argv[0]
  std::string working_dir;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // argv[0]: the name the program is started as, when that is not its path (a program found through
  // a link runs as the link's path, since multi-call programs decide what to be from their name).
  std::string name;
};

// What the run's holder sends first on the status socket, in native byte order: the program's pid,
// or the errno of the step that failed to start it.
struct StartReport {
  std::int32_t error = 0;
  std::int32_t pid = 0;
};

// What the holder sends next, once the program has ended.
struct ExitReport {
  std::int32_t code = 0;          // the exit status, or 128 + the signal number
  std::int32_t nothing_left = 0;  // 1: when it ended, no other process of the run was alive
};

// A program the keeper started: its pid, the pid of its run's holder, and the application's end of
// the socket on which the holder sends the program's ExitReport once it has ended. Closing `status`
// releases the run: the holder kills what is left of it and reaps the program.
struct KeptChild {
  pid_t pid = 0;
  pid_t holder = 0;
  UniqueFd status;
};

// Starts the request in a new process group of its own, with the given descriptors as its standard
// input, output and error and nothing else open, signal dispositions and mask at their defaults.
// Starts the keeper first when none is running. Returns the errno of the failure.
std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request);

// The keeper's pid, or 0 while none has been started.
pid_t keeper_pid();

}  // namespace kovra::platform::process
