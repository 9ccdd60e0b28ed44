#include "runtime/process/environment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/private_scratch_test.hpp"
#include "core/scoped_env_test.hpp"
#include "platform/process/owner_tag.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;

// Where the session's folder of steps would be for these tables.
const std::string kStepTemp = "/home/u/.cache/kovra/tmp/steps-4242-77";

TEST(ProcessEnvironment, AllowListPassesNamesInAnyCaseAndNothingElse) {
  struct Case {
    const char* name;
    bool allowed;
  };
  for (const Case& c : {Case{"PATH", true},
                        Case{"Path", true},
                        Case{"home", true},
                        Case{"TMPDIR", false},
                        Case{"TMP", false},
                        Case{"temp", false},
                        Case{"LANG", true},
                        Case{"LC_ALL", true},
                        Case{"RUST_LOG", true},
                        Case{"ru\xEF\xAC\x86_log", true},  // "ﬆ" upper-cases to "ST"
                        Case{"JAVA_HOME", false},
                        Case{"NODE_OPTIONS", false},
                        Case{"HTTP_PROXY", false},
                        Case{"https_proxy", false},
                        Case{"SHELL", false},
                        Case{"USER", false},
                        Case{"TERM", false},
                        Case{"CARGO_TERM_COLOR", false},
                        Case{"LD_PRELOAD", false},
                        Case{"PATH\xFF", false},
                        Case{"", false}}) {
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
                                       "TEMP=" + kStepTemp,
                                       "TERM=dumb",
                                       "TMP=" + kStepTemp,
                                       "TMPDIR=" + kStepTemp};
  EXPECT_EQ(build_child_environment_from(entries, kStepTemp), expected);
}

TEST(ProcessEnvironment, EmptyEnvironmentGivesExactlyTheFixedEntries) {
  std::vector<std::string> expected = {"CARGO_TERM_COLOR=never", "NPM_CONFIG_UPDATE_NOTIFIER=false",
                                       "TEMP=" + kStepTemp,      "TERM=dumb",
                                       "TMP=" + kStepTemp,       "TMPDIR=" + kStepTemp};
  EXPECT_EQ(build_child_environment_from({}, kStepTemp), expected);
  std::vector<std::string> unrelated = {"EDITOR=vi", "=odd", "NOEQUALS", "npm_config_update_notifier=true"};
  EXPECT_EQ(build_child_environment_from(unrelated, kStepTemp), expected);
}

// Tools take their temporary folder from TMPDIR (TMP and TEMP where they read the Windows names)
// and keep code there under names anyone can guess; whatever the application's own variables say (a
// folder others may write, /tmp, a relative one, nothing), each name reaches a child once, naming the
// step's folder.
TEST(ProcessEnvironment, EveryTemporaryVariableNamesTheStepsFolderWhateverTheApplicationsSaid) {
  const std::vector<std::vector<std::string>> inherited = {
      {},
      {"TMPDIR=/tmp"},
      {"TMPDIR=/srv/shared-0777", "TMP=/tmp", "TEMP=/var/tmp"},
      {"tmpdir=/tmp", "Tmp=/tmp", "temp=/tmp"},
      {"TMPDIR=", "TMPDIR=tmp"},
  };
  for (const std::vector<std::string>& entries : inherited) {
    std::vector<std::string> temporary;
    for (const std::string& entry : build_child_environment_from(entries, kStepTemp)) {
      const std::string name = entry.substr(0, entry.find('='));
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "TMPDIR" || upper == "TMP" || upper == "TEMP") temporary.push_back(entry);
    }
    const std::vector<std::string> expected = {"TEMP=" + kStepTemp, "TMP=" + kStepTemp,
                                               "TMPDIR=" + kStepTemp};
    EXPECT_EQ(temporary, expected) << ::testing::PrintToString(entries);
  }
}

// The block over the application's environment makes the session's folder of steps in the user's
// cache folder when it is missing (0700, a real folder of the user's), and hands the same folder,
// with what the tools left in it, to every later child; the application's TMPDIR never gets through.
// Below a cache folder others may change no folder is made, and nothing is started: the refusal says
// what was not made, why, and what to do, and the check judges the block with no temporary folder.
TEST(ProcessEnvironment, ChildrenGetTheSessionsOwnTemporaryFolderOrNone) {
  kovra::test::PrivateScratch scratch;
  const fs::path cache = scratch.path() / "cache";
  kovra::test::ScopedEnv cache_home("XDG_CACHE_HOME", cache.string());
  kovra::test::ScopedEnv inherited("TMPDIR", "/tmp");
  const fs::path folder = cache / "kovra" / "tmp" / ("steps-" + platform::process::own_process_tag());
  auto first = build_child_environment("npm");
  ASSERT_TRUE(first.has_value()) << first.error().refusal;
  for (const char* name : {"TEMP=", "TMP=", "TMPDIR="})
    EXPECT_NE(std::ranges::find(*first, name + folder.string()), first->end()) << name;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  std::ofstream(folder / "cached.js") << "module.exports = 1;\n";
  auto second = build_child_environment("npm");
  ASSERT_TRUE(second.has_value()) << second.error().refusal;
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(fs::exists(folder / "cached.js"));

  const fs::path open = scratch.path() / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  kovra::test::ScopedEnv open_cache("XDG_CACHE_HOME", (open / "cache").string());
  const std::string location =
      (open / "cache" / "kovra" / "tmp" / ("steps-" + platform::process::own_process_tag())).string();
  auto refused = build_child_environment("npm");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().refusal,
            "ทำโฟลเดอร์ชั่วคราวส่วนตัวของขั้นตอนที่ \"" + location + "\" ไม่ได้ เพราะโฟลเดอร์ \"" + open.string() +
                "\" ซึ่งอยู่เหนือโฟลเดอร์นั้น ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้) จึงไม่เริ่ม npm"
                " (เครื่องมือเก็บโค้ดไว้ในโฟลเดอร์ชั่วคราวด้วยชื่อที่ใครก็เดาได้ จึงไม่ใช้โฟลเดอร์ที่ผู้ใช้อื่นเขียนได้ เช่น /tmp แทน):"
                " ให้ตั้ง XDG_CACHE_HOME ไปที่โฟลเดอร์ของคุณเองที่ไม่มีโฟลเดอร์ชั้นบนซึ่งผู้ใช้อื่นเปลี่ยนได้ แล้วเปิด Kovra ใหม่");
  EXPECT_FALSE(fs::exists(open / "cache"));
  // What the check judges in its place names no temporary folder at all.
  for (const std::string& entry : refused.error().judged)
    EXPECT_FALSE(entry.starts_with("TMPDIR=") || entry.starts_with("TMP=") || entry.starts_with("TEMP="))
        << entry;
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
    for (const std::string& entry :
         {"TEMP=" + kStepTemp, std::string("TERM=dumb"), "TMP=" + kStepTemp, "TMPDIR=" + kStepTemp})
      expected.push_back(entry);
    EXPECT_EQ(build_child_environment_from(std::vector<std::string>{c.path, "HOME=/home/u"}, kStepTemp),
              expected)
        << c.path;
  }
}

}  // namespace
}  // namespace kovra::runtime::process
