// Time, injectable: the application reads time through a Clock so that tests can move it by hand.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace kovra::core {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;           // monotonic
  virtual std::int64_t unix_ms() const = 0;  // wall clock, milliseconds since the Unix epoch
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_ms() const override;
};

// The process's real clock. Stateless, so sharing it is safe.
const Clock& system_clock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_ms = 1'700'000'000'000) : unix_ms_(unix_ms) {}
  Instant now() const override;
  std::int64_t unix_ms() const override;
  void advance(Millis by);
  void set_unix_ms(std::int64_t ms);

 private:
  mutable std::mutex mutex_;
  Millis elapsed_{0};
  std::int64_t unix_ms_;
};

}  // namespace kovra::core
