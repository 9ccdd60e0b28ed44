// Runs a group of commands at the same time, one process tree each, as one run with one outcome:
// typically a web project's backend and frontend servers. When one of them ends on its own while the
// run is still wanted, the others are stopped and the run has failed.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/kinds/command.hpp"
#include "runtime/process/runner.hpp"

namespace kovra::runtime::process {

// What a process thread tells the supervising thread.
struct RunServiceEvent {
  enum Kind { Output, Finished } kind = Output;
  std::size_t index = 0;
  std::string stream;                                            // Output
  std::string text;                                              // Output
  std::optional<std::expected<RunResult, std::string>> outcome;  // Finished
};

// How one process tree of the group is run: run_process_tree, or in tests a runner that fails the
// way a broken program would.
using TreeRunner = std::expected<RunResult, std::string> (*)(RunCommand, StopFlag&, StdinSlot&,
                                                             const RunSink&, const RunnerLimits&);

// Blocks until every process of the group has ended and every process thread has been joined. The
// sink is called on the calling thread only. Program input through stdin_slot reaches the first
// command's process; the others get slots of their own. An exception that ends a process thread, or
// one that the sink throws, is a fault of the program, not of the run: the group is stopped, every
// thread joined, and the exception re-thrown here.
std::expected<RunResult, std::string> run_supervised(std::vector<RunCommand> commands, StopFlag& stop,
                                                     StdinSlot& stdin_slot, const RunSink& sink,
                                                     const RunnerLimits& limits = {},
                                                     TreeRunner run_tree = run_process_tree);

}  // namespace kovra::runtime::process
