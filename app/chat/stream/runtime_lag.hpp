// How late the shared task pool wakes a sleeping task: a sampler that wakes every 10 ms and keeps the
// largest lateness seen, in whole milliseconds, in a counter shared with whoever reads it. It tells a
// slow stream from a busy desktop while a streamed answer is being measured.
//
// The measuring side creates the counter (0), starts the sampler as a task and fires its stop token
// when the measurement ends, then reads the counter:
//
//   auto lag = std::make_shared<std::atomic<std::uint64_t>>(0);
//   core::CancellationToken stop;
//   auto sampler = core::task_pool().submit([lag, stop] { sample_runtime_lag(lag, stop); });
//   ... measure ...
//   stop.cancel();
//   sampler.wait();
//   report["maxRuntimeLagMs"] = lag->load();
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/cancel.hpp"
#include "core/clock.hpp"

namespace kovra::app {

inline constexpr std::chrono::milliseconds kLagSamplePeriod{10};

// The lateness of one wake-up after `elapsed` since the previous one: whole milliseconds (rounded
// down) beyond the 10 ms period; 0 for a wake-up on time or early.
std::uint64_t wake_lag_ms(std::chrono::steady_clock::duration elapsed);

// Raises the counter to `lag` when that is larger; never lowers it, whatever other writers do.
void raise_lag(std::atomic<std::uint64_t>& counter, std::uint64_t lag);

// Sleeps 10 ms at a time until `stop` fires, raising the counter after every wake-up. Blocks the
// calling task for its whole run.
void sample_runtime_lag(const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
                        const core::CancellationToken& stop, const core::Clock& clock = core::system_clock());

}  // namespace kovra::app
