#include "platform/shell/web_engine_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kovra::platform::shell {
namespace {

// The value the web process will read, starting from none and from one the user set.
TEST(WebEngineTuning, SetsTheJitThresholdUnlessTheUserChoseOne) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {{std::nullopt, "2000"}, {"500", "500"}, {"", ""}};
  const char* saved = std::getenv(kJitThresholdVariable);
  const std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.before) ::setenv(kJitThresholdVariable, c.before->c_str(), 1);
    else ::unsetenv(kJitThresholdVariable);
    tune_web_engine();
    const char* now = std::getenv(kJitThresholdVariable);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now, c.after);
  }
  if (original) ::setenv(kJitThresholdVariable, original->c_str(), 1);
  else ::unsetenv(kJitThresholdVariable);
}

}  // namespace
}  // namespace kovra::platform::shell
