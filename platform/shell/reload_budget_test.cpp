#include "platform/shell/reload_budget.hpp"

#include <gtest/gtest.h>

namespace kovra::platform::shell {
namespace {

using std::chrono::seconds;

// Crashes at these seconds after the start, each reloaded as soon as the budget allows: the wait
// each one gets.
TEST(ReloadBudget, AllowsThreeReloadsInAnyMinuteAndDelaysTheRest) {
  struct Step {
    int crash_at;
    int expected_wait;
  };
  const Step steps[] = {
      {0, 0},    {1, 0}, {2, 0},  // three at once
      {3, 57},                    // the fourth waits until the reload at 0 has left the minute
      {61, 0},                    // reloads at 2 and 60 remain in the minute
      {62, 0},                    // reloads at 60 and 61
      {63, 57},                   // 60, 61 and 62 fill the minute again: wait until 120
      {3600, 0},                  // an hour later the budget is whole again
  };
  core::ManualClock clock;
  ReloadBudget budget;
  int at = 0;
  for (const auto& step : steps) {
    clock.advance(seconds(step.crash_at - at));
    at = step.crash_at;
    SCOPED_TRACE(step.crash_at);
    const core::Millis wait = budget.wait_at(clock.now());
    EXPECT_EQ(wait, seconds(step.expected_wait));
    clock.advance(wait);
    at += static_cast<int>(std::chrono::duration_cast<seconds>(wait).count());
    budget.record(clock.now());
  }
}

}  // namespace
}  // namespace kovra::platform::shell
