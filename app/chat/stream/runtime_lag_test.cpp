// The lag sampler keeps the largest lateness of its wake-ups; the clock here is scripted, so the
// figures do not depend on how busy the machine is.
#include "app/chat/stream/runtime_lag.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kovra::app {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Answers the scripted instants in turn; once they are used up it fires the stop token and keeps
// answering the last one.
class ScriptedClock final : public core::Clock {
 public:
  ScriptedClock(std::vector<milliseconds> script, core::CancellationToken stop)
      : script_(std::move(script)), stop_(std::move(stop)) {}
  core::Instant now() const override {
    std::lock_guard lock(mutex_);
    if (next_ + 1 >= script_.size()) stop_.cancel();
    const milliseconds at = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return core::Instant{} + at;
  }
  std::int64_t unix_ms() const override { return 0; }

 private:
  std::vector<milliseconds> script_;
  core::CancellationToken stop_;
  mutable std::mutex mutex_;
  mutable std::size_t next_ = 0;
};

TEST(RuntimeLag, AWakeUpCountsOnlyWholeMillisecondsBeyondThePeriod) {
  const struct {
    std::chrono::steady_clock::duration elapsed;
    std::uint64_t lag;
  } cases[] = {
      {milliseconds(9), 0},  {milliseconds(10), 0},    {microseconds(10'999), 0},
      {milliseconds(11), 1}, {milliseconds(210), 200}, {milliseconds(-5), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_lag_ms(c.elapsed), c.lag) << c.elapsed.count();
}

TEST(RuntimeLag, TheCounterOnlyGrows) {
  std::atomic<std::uint64_t> counter{0};
  raise_lag(counter, 7);
  raise_lag(counter, 3);
  EXPECT_EQ(counter.load(), 7u);
  std::vector<std::thread> writers;
  for (std::uint64_t lag = 1; lag <= 8; ++lag)
    writers.emplace_back([&counter, lag] { raise_lag(counter, lag * 10); });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(counter.load(), 80u);
}

TEST(RuntimeLag, TheSamplerKeepsTheLatestWakeUpUntilStopped) {
  core::CancellationToken stop;
  // Wake-ups after 9 ms (early), 220 ms (a blocked runtime) and 10 ms.
  ScriptedClock clock({milliseconds(0), milliseconds(9), milliseconds(229), milliseconds(239)}, stop);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  sample_runtime_lag(counter, stop, clock);
  EXPECT_EQ(counter->load(), 210u);
}

}  // namespace
}  // namespace kovra::app
