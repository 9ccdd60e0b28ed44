/*
 * Supplies wall time from the system clock and, for tests, two hand-moved times under one mutex.
 * advance() moves both together, while set_unix_ms() replaces only the wall time and leaves now()
 * where it was.
 */
#include "core/clock.hpp"

namespace kovra::core {

std::int64_t SystemClock::unix_ms() const {
  return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  // Built on the first call, so static initialisers elsewhere can use it too.
  static const SystemClock clock;
  return clock;
}

Instant ManualClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A fixed origin far from zero so that subtracting durations never underflows.
  return Instant{} + std::chrono::hours(24 * 365) + elapsed_;
}

std::int64_t ManualClock::unix_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unix_ms_;
}

void ManualClock::advance(Millis by) {
  std::lock_guard<std::mutex> lock(mutex_);
  elapsed_ += by;
  unix_ms_ += by.count();
}

void ManualClock::set_unix_ms(std::int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  unix_ms_ = ms;
}

}  // namespace kovra::core
