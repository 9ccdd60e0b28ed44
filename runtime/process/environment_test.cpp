#include "runtime/process/environment.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kovra::runtime::process
