// The real program's command line: every bad test-mode argument stops before any window opens,
// with its message on standard error and exit code 101. The tests run without a display, so a
// program that tried to open its window would fail differently.
#include <gtest/gtest.h>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {
namespace {

// One run of the program: `args` leaves out the program's path, which expect_stop puts in front,
// and `message` may be just the beginning of the expected text, as in "Soak seconds: ".
struct Case {
  std::vector<std::string> args;
  std::string message;
};

void expect_stop(const Case& c) {
  std::vector<std::string> argv{KOVRA_DESKTOP_BIN};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // GTK can open a window through X11 or Wayland, so both variables are taken out.
  ChildProcess child(argv, environment_with({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  ASSERT_TRUE(child.started());
  auto status = child.wait_exit(std::chrono::seconds(60));
  // A failed ASSERT returns from this helper alone, so the loop in the test still runs the
  // remaining cases; it also guards the dereference of `status` below.
  ASSERT_TRUE(status.has_value());
  // Names the failing case, since all share one test: {"--api-smoke", "/tmp"} gives "
  // [--api-smoke] [/tmp]".
  std::string args_text;
  for (const auto& a : c.args) args_text += " [" + a + "]";
  EXPECT_EQ(*status, 101) << args_text;
  EXPECT_TRUE(child.wait_for_stderr(c.message, std::chrono::seconds(10)))
      << args_text << "\nstderr: " << child.stderr_text();
}

TEST(DesktopCommandLine, BadTestModeArgumentsStopWithExitCode101) {
  // Also expected for the health, soak and runtime modes, which the text does not name.
  const std::string self_test =
      "--smoke-check PROJECT_ROOT REPORT_PATH or --api-smoke PROJECT_ROOT REPORT_PATH LOOPBACK_ORIGIN";
  const std::string probe = "--protocol-probe QUESTION_FILE REPORT_FILE";
  // The rows using this fail for different reasons: a host name instead of an address, https, and
  // IPv6.
  const std::string origin = "Fixture origin must be an http URL whose host is an IPv4 loopback address";
  // 29 and 301 lie just outside the range 30 to 300, while "4x", "-30" and a number too large for
  // 64 bits expect the other soak message. "+45" must get past the seconds check to reach the
  // fixture root error, and "Compile-error" differs from the accepted name only in its capital.
  const Case cases[] = {
      {{"--protocol-probe", "q.txt"}, probe},
      {{"--cadence-probe", "q.txt", "r.json", "extra"}, probe},
      {{"--smoke-check", "/tmp", "r.json", "extra"}, self_test},
      {{"--api-smoke", "/tmp"}, self_test},
      {{"--health-smoke", "/tmp", "r.json", "http://127.0.0.1:1", "extra"}, self_test},
      {{"--soak-check", "/tmp", "r.json"}, self_test},
      {{"--runtime-smoke", "/tmp"}, self_test},
      {{"--soak-check", "/tmp", "r.json", "29"}, "Soak seconds must be between 30 and 300"},
      {{"--soak-check", "/tmp", "r.json", "301"}, "Soak seconds must be between 30 and 300"},
      {{"--soak-check", "/tmp", "r.json", "4x"}, "Soak seconds: "},
      {{"--soak-check", "/tmp", "r.json", "-30"}, "Soak seconds: "},
      {{"--soak-check", "/tmp", "r.json", "99999999999999999999"}, "Soak seconds: "},
      {{"--runtime-smoke", "/tmp", "r.json", "Compile-error"}, "Runtime smoke case must be"},
      {{"--runtime-smoke", "/tmp", "r.json", "success", "http://localhost:9"}, origin},
      {{"--runtime-smoke", "/tmp", "r.json", "success", "https://127.0.0.1:9"}, origin},
      {{"--runtime-smoke", "/tmp", "r.json", "success", "http://[::1]:9"}, origin},
      // Valid arguments, but the fixture project cannot be opened: no window opens.
      {{"--smoke-check", "/nonexistent/kovra-fixture-root", "r.json"}, "Smoke fixture root: "},
      {{"--soak-check", "/nonexistent/kovra-fixture-root", "r.json", "+45"}, "Smoke fixture root: "},
      {{"--runtime-smoke", "/nonexistent/kovra-fixture-root", "r.json", "compile-error"}, "Smoke fixture root: "},
      {{"--health-smoke", "/nonexistent/kovra-fixture-root", "r.json"}, "Smoke fixture root: "},
  };
  for (const Case& c : cases) expect_stop(c);
}

}  // namespace
}  // namespace kovra::tests
