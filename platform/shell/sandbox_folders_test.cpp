#include "platform/shell/sandbox_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/private_scratch_test.hpp"

namespace kovra::platform::shell {
namespace {

namespace fs = std::filesystem;

// A runtime folder holding WebKit's instance folders of this process (pid 4242) among other entries:
// only this process's go.
TEST(SandboxFolders, OnlyThisProcesssInstanceFoldersAreRemoved) {
  test::PrivateScratch runtime;
  const fs::path instances = runtime.path() / ".flatpak";
  const auto instance = [&](const std::string& name) {
    fs::create_directories(instances / name);
    std::ofstream(instances / name / "bwrapinfo.json") << "{\"child-pid\": 7}\n";
  };
  for (const char* own : {"webkit-4242-4", "webkit-4242-13"}) instance(own);
  const std::set<std::string> kept = {"webkit-42421-4", "webkit-424-4", "webkit-4242-",      "webkit-4242-x1",
                                      "webkit-4242",    "1234567890",   "webkit-4242-7-link"};
  for (const std::string& other : kept) {
    if (other != "webkit-4242-7-link") instance(other);
  }
  // A link named like an instance folder is not followed into what it names.
  fs::create_directories(runtime.path() / "elsewhere");
  std::ofstream(runtime.path() / "elsewhere" / "bwrapinfo.json") << "{}\n";
  fs::create_directory_symlink(runtime.path() / "elsewhere", instances / "webkit-4242-7");
  fs::create_directory_symlink(runtime.path() / "elsewhere", instances / "webkit-4242-7-link");

  remove_own_sandbox_folders(runtime.path().string(), 4242);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(instances)) left.insert(entry.path().filename());
  std::set<std::string> want = kept;
  want.insert("webkit-4242-7");
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(runtime.path() / "elsewhere" / "bwrapinfo.json"));
  EXPECT_TRUE(fs::exists(instances / "webkit-42421-4" / "bwrapinfo.json"));

  // A runtime folder without instances, or none at all, is no failure.
  remove_own_sandbox_folders((runtime.path() / "elsewhere").string(), 4242);
  remove_own_sandbox_folders((runtime.path() / "missing").string(), 4242);
}

}  // namespace
}  // namespace kovra::platform::shell
