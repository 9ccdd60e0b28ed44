/*
 * Runs the tuning against the test process's own environment, one variable at a time from a chosen
 * starting value, and compares what is left there. Both variables are saved before the cases and
 * put back after them.
 */
#include "platform/shell/web_engine_tuning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace kovra::platform::shell {
namespace {

// The value the web process will read, starting from none and from one the user set.
TEST(WebEngineTuning, SetsEachSettingUnlessTheUserChoseOne) {
  // hardware_concurrency may return 0 when it cannot tell; that counts as one core, giving "1"
  // marker, and "2" from two cores up.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string markers = std::to_string(std::min(2u, cores));
  struct Case {
    const char* variable;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {kJitThresholdVariable, std::nullopt, "2000"}, {kJitThresholdVariable, "500", "500"},
      {kJitThresholdVariable, "", ""},               {kGcMarkersVariable, std::nullopt, markers},
      {kGcMarkersVariable, "8", "8"},
  };
  const auto read = [](const char* variable) {
    const char* value = std::getenv(variable);
    // Unset and empty stay apart, so that put can restore either.
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto put = [](const char* variable, const std::optional<std::string>& value) {
    // Overwrites, unlike the tuning itself.
    if (value) ::setenv(variable, value->c_str(), 1);
    else ::unsetenv(variable);
  };
  const std::optional<std::string> jit = read(kJitThresholdVariable), gc = read(kGcMarkersVariable);
  for (const Case& c : cases) {
    put(c.variable, c.before);
    tune_web_engine();
    const char* now = std::getenv(c.variable);
    ASSERT_NE(now, nullptr) << c.variable;
    EXPECT_EQ(now, c.after) << c.variable;
  }
  put(kJitThresholdVariable, jit);
  put(kGcMarkersVariable, gc);
}

}  // namespace
}  // namespace kovra::platform::shell
