// A tool run whose answer is captured: its answer, a program that cannot answer, the cleaned
// environment, the deadline and processes left behind.
#include "runtime/node/typescript_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/test_support.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/node_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using namespace testing_node;

TEST(CapturedToolRun, AnswerCases) {
  fixture::Folder tools;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  const std::string a200(200, 'a');
  const Case cases[] = {
      {"version", "printf 'v20.11.1\\n'\n", {"--version"}, "v20.11.1"},
      {"failing", "printf 'v20.11.1\\n'\nexit 1\n", {}, std::nullopt},
      {"long", "printf '" + a200 + "'\n", {}, std::string(128, 'a')},
      // A two-byte character at bytes 128 and 129 is cut by the cap.
      {"cut", "printf '" + std::string(127, 'a') + "\\303\\251'\n", {}, std::nullopt},
      {"not_utf8", "printf 'v1\\377'\n", {}, std::nullopt},
      {"stderr_only", "echo oops >&2\n", {}, ""},
      // U+3000 and U+00A0 are Unicode white space too.
      {"unicode_space", "printf '\\343\\200\\200 v1.2\\302\\240\\r\\n'\n", {}, "v1.2"},
      {"arguments", "printf '%s|' \"$@\"\n", {"a b", "", "--x=\"y\""}, "a b||--x=\"y\"|"},
      {"working_folder", "pwd\n", {}, tools.file("bin")},
      {"input_closed", "read line && echo read || echo none\n", {}, "none"},
  };
  for (const auto& c : cases) {
    const std::string program = script(tools, std::string("bin/") + c.name, c.body);
    EXPECT_EQ(run_tool_captured(program, c.arguments), c.expected) << c.name;
  }
}

TEST(CapturedToolRun, ProgramsThatCannotAnswer) {
  fixture::Folder tools;
  tools.write("bin/plain.txt", "not a program");
  EXPECT_EQ(run_tool_captured(tools.file("bin/missing"), {}), std::nullopt);
  EXPECT_EQ(run_tool_captured(tools.file("bin/plain.txt"), {}), std::nullopt);
  const std::string crashing = script(tools, "bin/crash", "kill -SEGV $$\n");
  EXPECT_EQ(run_tool_captured(crashing, {}), std::nullopt);
  // A bare name has no folder to run in and is never searched for.
  EXPECT_EQ(run_tool_captured("sh", std::vector<std::string>{"-c", "echo v1"}), std::nullopt);
}

TEST(CapturedToolRun, EnvironmentIsCleaned) {
  fixture::Folder tools;
  fixture::ScopedEnv home("HOME", std::nullopt);
  fixture::ScopedEnv node_options("NODE_OPTIONS", "--require /tmp/x.js");
  fixture::ScopedEnv cargo("CARGO_HOME", "/opt/cargo");
  fixture::ScopedEnv rustup("RUSTUP_AUTO_INSTALL", "1");
  const std::string program =
      script(tools, "bin/env",
             "printf '%s|%s|%s|%s' \"${HOME-none}\" \"${NODE_OPTIONS-none}\" \"${CARGO_HOME-none}\" "
             "\"$RUSTUP_AUTO_INSTALL\"\n");
  EXPECT_EQ(run_tool_captured(program, {}), "none|none|/opt/cargo|0");

  const auto environment = captured_tool_environment();
  EXPECT_EQ(environment.back(), "RUSTUP_AUTO_INSTALL=0");
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.starts_with("HOME=") || entry.starts_with("NODE_OPTIONS=")) << entry;
  }
}

TEST(CapturedToolRun, DeadlineEndsTheTool) {
  fixture::Folder tools;
  const std::string sleeper = script(tools, "bin/sleeper", "echo v1\nsleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tool_captured(sleeper, {}), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  // Far below the sleeper's 30 s; the first run of a test program also starts the run keeper.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(CapturedToolRun, LeftoverProcessesDoNotHoldTheAnswer) {
  fixture::Folder tools;
  // The background sleeper keeps the output pipe open after the tool itself has exited.
  const std::string program = script(tools, "bin/forking", "sleep 30 &\necho $! > \"$0.pid\"\necho v2\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tool_captured(program, {}), "v2");
  // Far below the sleeper's 30 s; the first run of a test program also starts the run keeper.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const long pid = std::stol(read_all(program + ".pid"));
  EXPECT_FALSE(testing_process::alive(static_cast<pid_t>(pid)));
}

TEST(CapturedToolRun, RealNodeVersion) {
  fixture::Folder empty;
  auto node = find_tool_in_cargo_or_path(empty.path(), "node");
  if (!node) GTEST_SKIP() << "node is not installed";
  auto version = run_tool_captured(*node, std::vector<std::string>{"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->starts_with("v")) << *version;
  EXPECT_EQ(version->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kovra::runtime
