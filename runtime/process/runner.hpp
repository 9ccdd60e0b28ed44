// Runs one prepared command as a process tree and blocks until the tree has ended: last path checks,
// a start in a process group of its own with three pipes, both output pipes read on the caller's
// thread, decoding, the output cap, the Build/Test time-out, the shared stop flag and, during a Run,
// a scan of listening ports.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "runtime/kinds/command.hpp"

namespace kovra::runtime::process {

inline constexpr std::uint64_t kOutputCap = 4'194'304;
inline constexpr std::chrono::seconds kBuildTestTimeout{900};
inline constexpr std::chrono::milliseconds kSupervisionWait{20};
inline constexpr std::chrono::milliseconds kListenerScanPeriod{200};

// The runner's limits; only tests pass anything but the defaults.
struct RunnerLimits {
  std::chrono::milliseconds timeout = kBuildTestTimeout;  // Build and Test only; strictly longer ends
  std::uint64_t output_cap = kOutputCap;                  // both streams together, inclusive
};

// Events: ("phase", "running") once after the start; ("stdout"/"stderr", text) per admitted chunk
// that yields text; ("listener", endpoints) during a Run when the list changes; the decoders' rest at
// the end. A true answer (but to the final two) sets the stop flag.
std::expected<RunResult, std::string> run_process_tree(RunCommand command, StopFlag& stop,
                                                       StdinSlot& stdin_slot, const RunSink& sink,
                                                       const RunnerLimits& limits = {});

}  // namespace kovra::runtime::process
