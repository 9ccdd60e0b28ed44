#include "runtime/process/environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovra::runtime::process {
namespace {

TEST(ProcessEnvironment, AllowListPassesNamesInAnyCaseAndNothingElse) {
  struct Case {
    const char* name;
    bool allowed;
  };
  for (const Case& c : {Case{"PATH", true}, Case{"Path", true}, Case{"home", true}, Case{"TMPDIR", true},
                        Case{"LANG", true}, Case{"LC_ALL", true}, Case{"RUST_LOG", true},
                        Case{"ru\xEF\xAC\x86_log", true},  // "ﬆ" upper-cases to "ST"
                        Case{"JAVA_HOME", false}, Case{"NODE_OPTIONS", false}, Case{"HTTP_PROXY", false},
                        Case{"https_proxy", false}, Case{"SHELL", false}, Case{"USER", false},
                        Case{"TERM", false}, Case{"CARGO_TERM_COLOR", false}, Case{"LD_PRELOAD", false},
                        Case{"PATH\xFF", false}, Case{"", false}}) {
    EXPECT_EQ(is_allowed_child_env(c.name), c.allowed) << c.name;
  }
}

// The fixed entries take the place of the application's own values of their names: output without
// colours for a dumb terminal, and no npm notice of its own updates in a step's output.
TEST(ProcessEnvironment, BlockKeepsAllowedEntriesSortedWithTheFixedOnes) {
  std::vector<std::string> entries = {"TERM=xterm-256color",     "Path=/usr/bin",   "JAVA_HOME=/opt/jdk",
                                      "CARGO_TERM_COLOR=always", "TMPDIR=/tmp/x",   "HOME=/home/u",
                                      "RUST_LOG=debug",          "RUSTUP_HOME=/r",  "NODE_OPTIONS=--x",
                                      "LANG=th_TH.UTF-8",        "CARGO_HOME=/c=d", "http_proxy=http://p"};
  std::vector<std::string> expected = {"CARGO_HOME=/c=d",
                                       "CARGO_TERM_COLOR=never",
                                       "HOME=/home/u",
                                       "LANG=th_TH.UTF-8",
                                       "NPM_CONFIG_UPDATE_NOTIFIER=false",
                                       "Path=/usr/bin",
                                       "RUSTUP_HOME=/r",
                                       "RUST_LOG=debug",
                                       "TERM=dumb",
                                       "TMPDIR=/tmp/x"};
  EXPECT_EQ(build_child_environment_from(entries), expected);
}

TEST(ProcessEnvironment, EmptyEnvironmentGivesExactlyTheFixedEntries) {
  std::vector<std::string> expected = {"CARGO_TERM_COLOR=never", "NPM_CONFIG_UPDATE_NOTIFIER=false",
                                       "TERM=dumb"};
  EXPECT_EQ(build_child_environment_from({}), expected);
  std::vector<std::string> unrelated = {"EDITOR=vi", "=odd", "NOEQUALS", "npm_config_update_notifier=true"};
  EXPECT_EQ(build_child_environment_from(unrelated), expected);
}

// A folder of PATH that is not absolute would be looked up from wherever a program of the step runs
// (the project, or a folder a script changes into), so a file there could stand in for a tool called
// by its bare name: such folders never reach a child, the absolute ones keep their order, and a PATH
// with none left is not handed on at all (an empty PATH means the current folder to a shell).
TEST(ProcessEnvironment, PathKeepsOnlyItsAbsoluteFolders) {
  struct Case {
    std::string path;
    std::optional<std::string> given;  // nothing: no PATH in the block
  };
  const std::vector<Case> cases = {
      {"PATH=/usr/local/bin:/usr/bin", "PATH=/usr/local/bin:/usr/bin"},
      {"PATH=node_modules/.bin:/usr/bin", "PATH=/usr/bin"},
      {"PATH=/usr/bin:.:/bin", "PATH=/usr/bin:/bin"},
      {"PATH=:/usr/bin::/bin:", "PATH=/usr/bin:/bin"},
      {"PATH=./bin:../tools:bin:/opt/x/bin", "PATH=/opt/x/bin"},
      {"Path=bin:/usr/bin", "Path=/usr/bin"},
      {"PATH=.", std::nullopt},
      {"PATH=", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"CARGO_TERM_COLOR=never", "HOME=/home/u",
                                         "NPM_CONFIG_UPDATE_NOTIFIER=false"};
    if (c.given) expected.push_back(*c.given);
    expected.push_back("TERM=dumb");
    EXPECT_EQ(build_child_environment_from(std::vector<std::string>{c.path, "HOME=/home/u"}), expected)
        << c.path;
  }
}

}  // namespace
}  // namespace kovra::runtime::process
