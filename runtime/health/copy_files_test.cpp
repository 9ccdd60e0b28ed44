/*
 * Exercises the reading of a project's files for a copy against real folders on disk. Each case
 * scans a fresh project, proves that the unchanged files can be read, alters one file and expects
 * the second read, still given the old scan, to fail with a message naming that file. A separate
 * test pins how byte counts are worded.
 */
#include "runtime/health/copy_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;

// The length is passed because the text holds zero bytes; without it the string would end at the
// first one.
const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A file that changed after the scan the copy is made from is named, whatever changed in it, and
// so is one that can no longer be read as a plain file of the project.
TEST(CopyFiles, AFileChangedSinceTheScanIsNamed) {
  struct Case {
    std::string name;
    std::function<void(const fixture::Folder&)> change;  // after the scan
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an image rewritten with the same size",
       [](const fixture::Folder& p) {
         // Still 16 bytes, with only the last letter different, so the size alone cannot reveal
         // the change.
         p.write("docs/diagram.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDX", 16));
         // Moved an hour ahead so that the last write differs even on a file system with coarse
         // timestamps.
         fs::last_write_time(p.file("docs/diagram.png"),
                             fs::file_time_type::clock::now() + std::chrono::hours(1));
       },
       message_naming(kMsgCopyFileChanged, "docs/diagram.png")},
      {"an image grown", [](const fixture::Folder& p) { p.write("docs/diagram.png", kImage + "more"); },
       message_naming(kMsgCopyFileChanged, "docs/diagram.png")},
      {"a source edited", [](const fixture::Folder& p) { p.write("src/main.rs", "fn main() { }\n"); },
       message_naming(kMsgCopyFileChanged, "src/main.rs")},
      {"an image replaced by a link",
       [](const fixture::Folder& p) {
         // The link leads to identical bytes inside the project, so the refusal comes from the
         // link and not from its content.
         const std::string kept = p.write(".kept.png", kImage);
         fs::remove(p.file("docs/diagram.png"));
         fs::create_symlink(kept, p.file("docs/diagram.png"));
       },
       message_naming(kMsgCopyFileUnreadable, "docs/diagram.png")},
  };
  for (const Case& c : cases) {
    fixture::Folder project;
    project.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\n");
    project.write("src/main.rs", "fn main() {}\n");
    project.write("docs/diagram.png", kImage);
    auto space = open_project_root(project.path());
    ASSERT_TRUE(space.has_value()) << space.error();
    auto scan = scan_project_space(*space);
    ASSERT_TRUE(scan.has_value()) << scan.error();
    // Shows the files were readable before the change, so the later failure is due to it.
    ASSERT_TRUE(read_files_for_copy(*space, *scan, "too large").has_value()) << c.name;
    c.change(project);
    auto files = read_files_for_copy(*space, *scan, "too large");
    ASSERT_FALSE(files.has_value()) << c.name;
    EXPECT_EQ(files.error(), c.message) << c.name;
  }
}

TEST(CopyFiles, SizesAreShownInTheUnitsOfTheBound) {
  EXPECT_EQ(size_text(812), "812 B");
  // Units step by 1000: dividing by 1024 would give 2.6 here.
  EXPECT_EQ(size_text(2'700), "2.7 KB");
  EXPECT_EQ(size_text(9'400'000), "9.4 MB");
}

}  // namespace
}  // namespace kovra::runtime
