#include "runtime/process/tool_settings_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/private_scratch_test.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;

// npm reads its settings files as ini text: the last top-level line of a key wins, quotes come off,
// an inline comment is cut, a [section]'s keys are not the top level's, and ${NAME} is replaced by
// the variable's value (left as written when it has none, unless written ${NAME?}).
TEST(ToolSettingsFiles, NpmrcValuesAreReadAsNpmReadsThem) {
  const std::vector<std::string> environment = {"HOME=/home/u", "PREFIX_DIR=/opt/p"};
  struct Case {
    std::string text;
    std::optional<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"prefix=~/.local\n", "~/.local"},
      {"  prefix =  /a/b  \n", "/a/b"},
      {"prefix=/first\nprefix=/second\n", "/second"},
      {"prefix=\"${HOME}/.npm-global\"\n", "/home/u/.npm-global"},
      {"prefix='/quoted ; kept'\n", "/quoted ; kept"},
      {"prefix=/a ; a comment\n", "/a"},
      {"prefix=/a\\;b # more\n", "/a;b"},
      {"prefix=${PREFIX_DIR}/x\n", "/opt/p/x"},
      {"prefix=${UNSET}/x\n", "${UNSET}/x"},
      {"prefix=${UNSET?}/x\n", "/x"},
      {"prefix=\\${HOME}/x\n", "${HOME}/x"},
      {"; prefix=/commented\n# prefix=/also\n", std::nullopt},
      {"prefix=/top\n[section]\nprefix=/inner\n", "/top"},
      {"[section]\nprefix=/inner\n", std::nullopt},
      {"prefixes=/other\nglobalconfig=/g\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(npmrc_value(c.text, "prefix", environment), c.prefix) << c.text;
}

std::vector<std::string> files_of(const std::vector<ToolSettingsFile>& found, ToolReading reading) {
  std::vector<std::string> files;
  for (const ToolSettingsFile& settings : found)
    if (settings.reading == reading) files.push_back(settings.file.string());
  return files;
}

void put_program(const fs::path& program) {
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
}

// The files named: npm's global settings at the prefix ~/.npmrc names ("~/" from the home folder, a
// relative one from the folder the step runs in), at npm's own prefix (the folder above the bin
// folder of the first node on PATH, where its links lead), and the file named as globalconfig, or
// those the environment names instead; and the system settings of the first git on PATH when it
// lies in a prefix of its own (<prefix>/bin or <prefix>/libexec/git-core), never for the system's
// git in /usr.
TEST(ToolSettingsFiles, NpmsGlobalSettingsAndAGitsSystemSettingsAreNamedWhereTheToolsFindThem) {
  kovra::test::PrivateScratch scratch;
  const fs::path root = scratch.path();
  const fs::path home = root / "home";
  fs::create_directories(home);
  put_program(root / "versions" / "node20" / "bin" / "node");
  fs::create_directories(root / "bin");
  fs::create_symlink(root / "versions" / "node20" / "bin" / "node", root / "bin" / "node");
  put_program(root / "gitprefix" / "libexec" / "git-core" / "git");
  put_program(root / "empty" / "node.txt");  // no program of either name
  const std::string path = "PATH=" + (root / "empty").string() + ":" + (root / "bin").string() + ":" +
                           (root / "gitprefix" / "libexec" / "git-core").string() + ":/usr/bin";
  const auto named = [&](const std::string& npmrc, std::vector<std::string> environment) {
    std::ofstream(home / ".npmrc") << npmrc;
    environment.push_back(path);
    return tool_settings_files(environment, home, (root / "proj").string());
  };

  auto found = named("prefix=~/.local\nglobalconfig=shared/npmrc\n", {});
  EXPECT_EQ(files_of(found, ToolReading::kNpmGlobalSettings),
            (std::vector<std::string>{(root / "proj" / "shared" / "npmrc").string(),
                                      (home / ".local" / "etc" / "npmrc").string(),
                                      (root / "versions" / "node20" / "etc" / "npmrc").string()}));
  EXPECT_EQ(files_of(found, ToolReading::kGitSystemSettings),
            std::vector<std::string>{(root / "gitprefix" / "etc" / "gitconfig").string()});

  found = named("prefix=~/.local\n",
                {"npm_config_prefix=/opt/np", "NPM_CONFIG_GLOBALCONFIG=/etc/g/npmrc", "PREFIX=/opt/own"});
  EXPECT_EQ(files_of(found, ToolReading::kNpmGlobalSettings),
            (std::vector<std::string>{"/etc/g/npmrc", "/opt/np/etc/npmrc", "/opt/own/etc/npmrc"}));

  // The system's git in /usr reads root's /etc/gitconfig; nothing on PATH, nothing named.
  const auto system_git = tool_settings_files(std::vector<std::string>{"PATH=/usr/bin"}, home, "/");
  EXPECT_TRUE(files_of(system_git, ToolReading::kGitSystemSettings).empty());
  EXPECT_TRUE(tool_settings_files(std::vector<std::string>{}, fs::path(), "/").empty());
}

}  // namespace
}  // namespace kovra::runtime::process
