/*
 * Checks the chosen start folder against real directories on disk. Each run of the fixture builds
 * a fresh temporary tree, at() turns the table's relative names into absolute paths under it, and
 * the tree is deleted afterwards.
 */
#include "platform/shell/folder_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kovra::platform::shell {
namespace {

namespace fs = std::filesystem;

class FolderDialogStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix into this array, so it must be writable, and root_ can be
    // taken from it only after the call.
    char pattern[] = "/tmp/kovra-folder-start-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work" / "project");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
};

TEST_F(FolderDialogStart, OpensBesideTheLastChosenFolderElseAtHome) {
  struct Case {
    const char* name;
    std::optional<std::string> last_chosen;
    std::string home;
    std::optional<std::string> expected;
  };
  // Only home, work and work/project exist: work/removed still yields work, while gone/project has
  // no parent on disk and falls back to home.
  const Case cases[] = {
      {"nothing chosen yet: home", std::nullopt, at("home"), at("home")},
      {"the last project's parent", at("work/project"), at("home"), at("work")},
      {"a trailing slash names the same folder", at("work/project/"), at("home"), at("work")},
      {"the chosen folder is gone, its parent is not", at("work/removed"), at("home"), at("work")},
      {"the parent is gone too: home", at("gone/project"), at("home"), at("home")},
      {"the root folder is its own parent", std::string("/"), at("home"), std::string("/")},
      {"no home folder: the chooser decides", std::nullopt, at("no-home"), std::nullopt},
      {"an empty home: the chooser decides", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_dialog_start(c.last_chosen, c.home), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kovra::platform::shell
