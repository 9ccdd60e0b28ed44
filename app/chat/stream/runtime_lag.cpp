/*
 * Turns the time between two wake-ups into a lateness figure and keeps the largest one in an
 * atomic counter that several writers may raise at once.
 */
#include "app/chat/stream/runtime_lag.hpp"

namespace kovra::app {

std::uint64_t wake_lag_ms(std::chrono::steady_clock::duration elapsed) {
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  // Subtracting first would turn an early wake-up into a huge unsigned number: 9 ms minus 10 ms is
  // -1.
  if (whole < kLagSamplePeriod) return 0;
  return static_cast<std::uint64_t>((whole - kLagSamplePeriod).count());
}

void raise_lag(std::atomic<std::uint64_t>& counter, std::uint64_t lag) {
  std::uint64_t seen = counter.load();
  // A failed exchange reloads `seen`, so the loop also ends when another writer has stored an
  // equal or larger value.
  while (seen < lag && !counter.compare_exchange_weak(seen, lag)) {
  }
}

void sample_runtime_lag(const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
                        const core::CancellationToken& stop, const core::Clock& clock) {
  core::Instant last = clock.now();
  while (!stop.wait_for(kLagSamplePeriod)) {
    const core::Instant now = clock.now();
    raise_lag(*counter, wake_lag_ms(now - last));
    last = now;
  }
}

}  // namespace kovra::app
