/*
 * Runs the target folder and output checks against real scratch folders, comparing the exact
 * refusal texts. Links, hard links and a mounted tmpfs are made on disk, so the kernel's own
 * answers are what is tested.
 */
#include "runtime/process/prestart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process/test_support.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"

namespace kovra::runtime::process {
namespace {

using testing_process::ScratchDir;
namespace fs = std::filesystem;

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

TEST(ProcessPrestart, TargetFolderIsCreatedHeldAndNeverALink) {
  ScratchDir dir;
  HeldHandles held;
  ASSERT_TRUE(lock_target_dir(held, dir.path()));
  EXPECT_TRUE(fs::is_directory(dir.file("target")));
  EXPECT_TRUE(held.contains(dir.path()));
  EXPECT_TRUE(held.contains(dir.path() + "/target"));
  ASSERT_TRUE(lock_target_dir(held, dir.path()));  // again: the newer handle replaces the older
  EXPECT_EQ(held.size(), 2u);

  // The link leads to a real folder, so the refusal can only come from its being a link.
  ScratchDir linked;
  fs::create_directory_symlink(dir.file("target"), linked.file("target"));
  HeldHandles other;
  EXPECT_EQ(lock_target_dir(other, linked.path()).error(),
            "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์");
  ScratchDir file;
  touch(file.file("target"));
  EXPECT_EQ(lock_target_dir(other, file.path()).error(),
            "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์");
}

// A "target" that is a mount point (a tmpfs here; a network or FUSE mount on a user's machine).
TEST(ProcessPrestart, TargetFolderThatIsAMountPointIsRefused) {
  ScratchDir dir;
  fs::create_directories(dir.file("target"));
  // The outcome leaves the mounted surroundings as a string: "locked" would fail the comparison
  // below, and an empty report means the mount could not be had.
  auto report = runtime::testing::with_tmpfs_mounted({dir.file("target")}, [&dir] {
    HeldHandles held;
    auto locked = lock_target_dir(held, dir.path());
    return locked ? std::string("locked") : locked.error();
  });
  if (!report) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*report, "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์");
}

// The steps build on one folder, and what an earlier one leaves stays there, so each later check
// names only the output it is about.
TEST(ProcessPrestart, TargetOutputCases) {
  ScratchDir dir;
  EXPECT_TRUE(check_target_outputs(dir.path(), {}));
  EXPECT_TRUE(check_target_outputs(dir.path(), {"target/kovra-app"}));  // first build: nothing there yet
  touch(dir.file("target/kovra-java/a/B.class"));
  touch(dir.file("target/kovra-app"));
  EXPECT_TRUE(check_target_outputs(dir.path(), {"target/kovra-app", "target/kovra-java"}));

  // The second name raises the file's link count to 2, though the output itself has not changed.
  ASSERT_EQ(::link(dir.file("target/kovra-app").c_str(), dir.file("elsewhere").c_str()), 0);
  EXPECT_EQ(check_target_outputs(dir.path(), {"target/kovra-app"}).error(),
            "Standard output hardlink rejected");

  // The link lies two levels below the named output, so it is found only by walking down through
  // "a".
  fs::create_symlink(dir.file("elsewhere"), dir.file("target/kovra-java/a/link"));
  EXPECT_EQ(check_target_outputs(dir.path(), {"target/kovra-java"}).error(),
            "Standard output cannot follow links");

  // The file exists and is no link, so the check gets as far as comparing its place with "target".
  touch(dir.file("src/main.cpp"));
  EXPECT_EQ(check_target_outputs(dir.path(), {"src/main.cpp"}).error(), "Standard output outside target");

  // With the folder itself this makes 5002 paths, past the limit of 5000.
  for (int i = 0; i < 5001; ++i) touch(dir.file("target/many/f" + std::to_string(i)));
  EXPECT_EQ(check_target_outputs(dir.path(), {"target/many"}).error(), "Standard output tree exceeds limit");
}

}  // namespace
}  // namespace kovra::runtime::process
