// A thread that used OpenSSL through the hashing and random-id helpers and ends while the process
// exits loses nothing (the sanitizer build's leak checker sees every allocation) and the program
// ends cleanly.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/shell/child_process.hpp"

namespace {

TEST(CryptoExit, AThreadEndingDuringTheExitKeepsOpenSslStateToFreeItsOwn) {
  kovra::tests::ChildProcess child({KOVRA_CRYPTO_EXIT_CHILD}, kovra::tests::environment_with({}));
  ASSERT_TRUE(child.started());
  const auto status = child.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  // Its standard error ends with it: a leak report would be there by then.
  EXPECT_FALSE(child.wait_for_stderr("LeakSanitizer", std::chrono::seconds(30))) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
}

}  // namespace
