/*
 * Checks how a command line becomes a start plan, without opening a window. Tables of argument
 * lists go through parse_command_line: one holds lists that must stop with a message, another
 * holds lists that must give a mode and a set of self-test settings. The accepted plans are passed
 * on to app_info, so the parser and the JSON built from its result are held to the same
 * expectations. A last test looks at defaults, range ends and arguments that must arrive
 * unchanged.
 */
#include "app/entry.hpp"

#include <gtest/gtest.h>

#include "app/app_info.hpp"

namespace kovra::app {
namespace {

// Puts a program name in front, so the listed arguments start at argv[1] as they do in a real
// start.
std::vector<std::string> argv_of(std::initializer_list<const char*> args) {
  std::vector<std::string> argv{"kovra-desktop"};
  for (const char* a : args) argv.emplace_back(a);
  return argv;
}

// Compares only the start of each message, so a case stays valid when the parser appends details
// such as the reason a number could not be read.
TEST(CommandLine, StopsWithTheMessageOfEachBadArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::string message_start;
  };
  const std::string self_test_usage =
      "--smoke-check PROJECT_ROOT REPORT_PATH or --api-smoke PROJECT_ROOT REPORT_PATH LOOPBACK_ORIGIN";
  const std::string probe_usage = "--protocol-probe QUESTION_FILE REPORT_FILE";
  const std::string origin = "Fixture origin must be an http URL whose host is an IPv4 loopback address";
  // Three kinds of soak failure are kept apart. A missing value gives the usage text, a readable
  // number outside the range (29, 301) gives the range text, and text that does not parse gives
  // "Soak seconds: ". "-45" belongs to the last kind, as does 18446744073709551616, which is 2^64
  // and one more than an unsigned 64-bit integer can hold. The origin cases show that a loopback
  // name or an IPv6 loopback address is refused as well.
  const Case cases[] = {
      {argv_of({"--protocol-probe", "q", "r", "extra"}), probe_usage},
      {argv_of({"--cadence-probe", "q"}), probe_usage},
      {argv_of({"--smoke-check", "root", "report", "extra"}), self_test_usage},
      {argv_of({"--smoke-check", "root"}), self_test_usage},
      {argv_of({"--api-smoke", "root", "report", "o", "extra"}), self_test_usage},
      {argv_of({"--soak-check", "root", "report"}), self_test_usage},
      {argv_of({"--runtime-smoke", "root", "report", "success", "http://127.0.0.1:9", "x"}), self_test_usage},
      {argv_of({"--soak-check", "root", "report", "29"}), "Soak seconds must be between 30 and 300"},
      {argv_of({"--soak-check", "root", "report", "301"}), "Soak seconds must be between 30 and 300"},
      {argv_of({"--soak-check", "root", "report", "-45"}), "Soak seconds: "},
      {argv_of({"--soak-check", "root", "report", "45s"}), "Soak seconds: "},
      {argv_of({"--soak-check", "root", "report", ""}), "Soak seconds: "},
      {argv_of({"--soak-check", "root", "report", "+"}), "Soak seconds: "},
      {argv_of({"--soak-check", "root", "report", "18446744073709551616"}), "Soak seconds: "},
      {argv_of({"--runtime-smoke", "root", "report", "Success"}), "Runtime smoke case must be"},
      {argv_of({"--runtime-smoke", "root", "report", "compile-errors"}), "Runtime smoke case must be"},
      {argv_of({"--runtime-smoke", "root", "report", "success", "http://localhost:9"}), origin},
      {argv_of({"--runtime-smoke", "root", "report", "success", "https://127.0.0.1:9"}), origin},
      {argv_of({"--runtime-smoke", "root", "report", "success", "http://[::1]:9"}), origin},
      {argv_of({"--runtime-smoke", "root", "report", "success", "http://10.0.0.1:9"}), origin},
      {argv_of({"--runtime-smoke", "root", "report", "success", "not a url"}), "Fixture origin"},
  };
  for (const Case& c : cases) {
    auto plan = parse_command_line(c.argv);
    // Ends the test at the first list that is wrongly accepted, because error() may be read only
    // when the plan holds no value.
    ASSERT_FALSE(plan.has_value()) << c.argv.back();
    EXPECT_TRUE(plan.error().starts_with(c.message_start)) << plan.error();
  }
}

// Compares the dumped JSON as text, so the order of the keys is part of the expectation, not just
// their values.
TEST(CommandLine, BuildsTheSelfTestSettingsAndAppInfoReflectsThem) {
  struct Case {
    std::vector<std::string> argv;
    StartMode mode;
    std::string info;  // app_info's JSON
  };
  const std::string tail =
      R"("name":"Kovra Desktop","version":"0.4.135","host":"GTK WebKit","aiConnected":false})";
  const Case cases[] = {
      {argv_of({}), StartMode::Normal,
       R"({"smokeCheck":false,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":false,"runtimeCase":null,"soakSeconds":null,)" +
           tail},
      {argv_of({"--help", "--soak-check"}), StartMode::Normal,
       R"({"smokeCheck":false,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":false,"runtimeCase":null,"soakSeconds":null,)" +
           tail},
      {argv_of({"--api-smoke", "root", "report"}), StartMode::ApiSmoke,
       R"({"smokeCheck":true,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":false,"runtimeCase":null,"soakSeconds":null,)" +
           tail},
      {argv_of({"--health-smoke", "root", "report", "http://127.0.0.1:4000"}), StartMode::HealthSmoke,
       R"({"smokeCheck":true,"apiSmoke":true,"healthSmoke":true,"runtimeSmoke":false,"runtimeCase":"health","soakSeconds":null,)" +
           tail},
      {argv_of({"--health-smoke", "root", "report"}), StartMode::HealthSmoke,
       R"({"smokeCheck":true,"apiSmoke":false,"healthSmoke":true,"runtimeSmoke":false,"runtimeCase":"health","soakSeconds":null,)" +
           tail},
      {argv_of({"--runtime-smoke", "root", "report"}), StartMode::RuntimeSmoke,
       R"({"smokeCheck":true,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":true,"runtimeCase":"success","soakSeconds":null,)" +
           tail},
      {argv_of({"--runtime-smoke", "root", "report", "compile-error", "http://127.0.0.2:8123"}),
       StartMode::RuntimeSmoke,
       R"({"smokeCheck":true,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":true,"runtimeCase":"compile-error","soakSeconds":null,)" +
           tail},
      {argv_of({"--soak-check", "root", "report", "+45"}), StartMode::SoakCheck,
       R"({"smokeCheck":true,"apiSmoke":false,"healthSmoke":false,"runtimeSmoke":false,"runtimeCase":null,"soakSeconds":45,)" +
           tail},
  };
  for (const Case& c : cases) {
    auto plan = parse_command_line(c.argv);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_EQ(app_info(plan->smoke).dump(), c.info) << c.argv.back();
  }
}

TEST(CommandLine, KeepsTheDefaultsAndTheArgumentsUnchanged) {
  auto runtime = *parse_command_line(argv_of({"--runtime-smoke", "/p", "out.json", "compile-error"}));
  // No origin was given on this command line, so this value is the parser's default.
  EXPECT_EQ(runtime.smoke.fixture_origin, "http://127.0.0.1:9");
  EXPECT_EQ(runtime.project_root, "/p");
  EXPECT_EQ(runtime.smoke.report_path, "out.json");
  // Both ends of the range are accepted; together with the refused 29 and 301 above this fixes the
  // limits as inclusive.
  for (const char* seconds : {"30", "300"}) {
    EXPECT_TRUE(parse_command_line(argv_of({"--soak-check", "r", "p", seconds})).has_value()) << seconds;
  }
  auto probe = *parse_command_line(argv_of({"--cadence-probe", "q.txt", "r.json"}));
  ASSERT_TRUE(probe.probe.has_value());
  EXPECT_EQ(probe.probe->question_file, "q.txt");
  EXPECT_EQ(probe.probe->report_file, "r.json");
  EXPECT_TRUE(probe.probe->cadence);
  // The probe's report path lives in the probe arguments alone; the self-test report path must
  // stay unset.
  EXPECT_FALSE(probe.smoke.report_path.has_value());
}

}  // namespace
}  // namespace kovra::app
