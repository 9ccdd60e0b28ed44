#include "platform/folders/step_temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/private_scratch_test.hpp"
#include "core/scoped_env_test.hpp"
#include "platform/process/owner_tag.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A tree as tools leave one: a cache folder with a file, and a folder they made read-only (a module
// cache) holding another.
void fill(const fs::path& folder) {
  fs::create_directories(folder / "jest_0" / "deep");
  std::ofstream(folder / "jest_0" / "sum.js") << "module.exports = 1;\n";
  std::ofstream(folder / "jest_0" / "deep" / "x.js") << "\n";
  ASSERT_EQ(::chmod((folder / "jest_0" / "deep").c_str(), 0555), 0);
}

// The session's folder is made in the private cache folder, 0700 whatever the umask, and kept: a
// later call hands the same folder back with what the tools left in it. The folder a link of that
// name leads to is never taken for it.
TEST(StepTempFolder, IsMadePrivateInTheCacheFolderAndKeptForTheSession) {
  kovra::test::PrivateScratch scratch;
  kovra::test::ScopedEnv cache_home("XDG_CACHE_HOME", (scratch.path() / "cache").string());
  const fs::path expected =
      scratch.path() / "cache" / "kovra" / "tmp" / ("steps-" + process::own_process_tag());
  EXPECT_EQ(step_temp_folder_location().value(), expected);
  const mode_t umask_before = ::umask(0277);
  auto folder = step_temp_folder();
  ::umask(umask_before);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, expected);
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(mode_of(folder->parent_path()), 0700u);
  fill(*folder);
  EXPECT_EQ(step_temp_folder().value(), expected);
  EXPECT_TRUE(fs::exists(expected / "jest_0" / "sum.js"));

  // A link where the folder belongs.
  const fs::path cache = scratch.path() / "linked";
  fs::create_directories(cache / "elsewhere");
  fs::create_directory_symlink(cache / "elsewhere", cache / "steps-1-1");
  auto linked = step_temp_folder_in(cache, "1-1");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), EPERM);
  ::chmod((expected / "jest_0" / "deep").c_str(), 0755);  // for the scratch folder's removal
}

// What sessions that ended left (a crash, a kill) is removed when a session makes its folder, read-only
// folders in it included; the folder of a session that still runs stays, and so does what is no
// session's folder, and a link of a session's name is removed without touching where it leads. The
// ordered exit removes the session's own folder whole.
TEST(StepTempFolder, FoldersOfEndedSessionsGoAndTheSessionsOwnGoesAtTheExit) {
  kovra::test::PrivateScratch scratch;
  const fs::path cache = scratch.path();
  // No process has this id (beyond any pid_max), so its session has ended; pid 1 runs.
  const fs::path ended = cache / "steps-999999999-5";
  const fs::path running = cache / "steps-1-0";
  const fs::path other = cache / "kovra-health-abcdef";
  const fs::path kept_by_link = cache / "elsewhere";
  for (const fs::path& folder : {ended, running, other, kept_by_link}) fill(folder);
  fs::create_directory_symlink(kept_by_link, cache / "steps-999999998-5");

  auto made = step_temp_folder_in(cache, process::own_process_tag());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "steps-999999998-5")));
  for (const fs::path& folder : {running, other, kept_by_link})
    EXPECT_TRUE(fs::exists(folder / "jest_0" / "sum.js")) << folder;
  for (const fs::path& folder : {running, other, kept_by_link})
    ::chmod((folder / "jest_0" / "deep").c_str(), 0755);

  kovra::test::ScopedEnv cache_home("XDG_CACHE_HOME", (scratch.path() / "cache").string());
  auto own = step_temp_folder();
  ASSERT_TRUE(own.has_value()) << own.error();
  fill(*own);
  remove_step_temp_folder();
  EXPECT_FALSE(fs::exists(*own));
  EXPECT_TRUE(fs::exists(own->parent_path()));
}

// Below a folder others may change (sticky or not) no folder is made: tools run code they kept there.
TEST(StepTempFolder, NoneIsMadeBelowAFolderOthersMayChange) {
  kovra::test::PrivateScratch scratch;
  const fs::path open = scratch.path() / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  kovra::test::ScopedEnv cache_home("XDG_CACHE_HOME", (open / "cache").string());
  auto folder = step_temp_folder();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), EPERM);
  EXPECT_FALSE(fs::exists(open / "cache"));
}

}  // namespace
}  // namespace kovra::platform::folders
