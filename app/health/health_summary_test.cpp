/*
 * Pins down what is taken out of a health record before it is passed on: step outputs from the
 * JSON summary, and secrets from the outputs themselves. The digest of empty input is checked
 * beside them.
 */
#include "app/health/health_summary.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

using runtime::HealthCheck;
using runtime::HealthStep;

TEST(HealthSummary, DropsOnlyTheStepOutputs) {
  HealthCheck check;
  check.status = "OBSERVED";
  check.build = HealthStep{"build", "COMPLETED", 101u, 7, false, "[stdout]\nx\n[stderr]\n"};
  const core::Json summary = health_summary_value(check);
  // The whole object is compared as text, so an extra member fails the test as well as a leftover
  // output.
  EXPECT_EQ(summary["build"].dump(),
            R"({"action":"build","elapsedMs":7,"exitCode":101,"outputComplete":false,"status":"COMPLETED"})");
  EXPECT_TRUE(summary["test"].is_null());
  EXPECT_EQ(summary["status"], "OBSERVED");
  EXPECT_TRUE(summary.contains("sourceHashes"));
}

TEST(HealthSummary, RedactsFirstThenSecondSecretInBothSteps) {
  struct Case {
    std::string first, second, output, expected;
  };
  // In the last row "ababab" first becomes "[redacted]ab", and the second secret "ab" then takes
  // the rest. In the opposite order there would be three markers.
  const Case cases[] = {
      {"", "key2", "a key2 b key2", "a [redacted] b [redacted]"},
      {"k1", "", "k1k1", "[redacted][redacted]"},
      // The first replacement's text is searched again for the second secret.
      {"k1", "d]x", "k1x", "[redacte[redacted]"},
      {"abab", "ab", "ababab", "[redacted][redacted]"},
  };
  for (const Case& c : cases) {
    HealthCheck check;
    check.build = HealthStep{"build", "COMPLETED", 0u, 0, true, c.output};
    check.test = HealthStep{"test", "COMPLETED", 0u, 0, true, c.output};
    redact_health_outputs(check, c.first, c.second);
    EXPECT_EQ(check.build->output, c.expected) << c.output;
    EXPECT_EQ(check.test->output, c.expected) << c.output;
  }
  // With neither step present, redaction has nothing to change.
  HealthCheck empty = runtime::health_not_checked("m");
  EXPECT_EQ(redact_health_outputs(empty, "a", "b").message, "m");
}

TEST(HealthSummary, HexDigestOfNothingIsTheEmptyInputDigest) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kovra::app
