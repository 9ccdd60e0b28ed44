#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace kovra::core {
namespace {

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000);
  const Instant start = clock.now();
  EXPECT_EQ(clock.now(), start);
  clock.advance(Millis(250));
  EXPECT_EQ(clock.now() - start, Millis(250));
  EXPECT_EQ(clock.unix_ms(), 1250);
  clock.set_unix_ms(5);  // a wall-clock jump does not move monotonic time
  EXPECT_EQ(clock.now() - start, Millis(250));
  EXPECT_GT(system_clock().unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace kovra::core
