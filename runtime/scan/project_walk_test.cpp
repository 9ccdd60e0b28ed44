#include "runtime/scan/project_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

// Everything a walk found, as comparable text: each listed file with its metadata, the skipped
// entries in order, the counters and the limit flag, or the failure.
std::vector<std::string> described(const std::expected<ProjectWalk, std::string>& walk) {
  if (!walk) return {"failed: " + walk.error()};
  std::vector<std::string> lines;
  for (const ListedFile& file : walk->files) {
    lines.push_back("file " + std::string(walk->path(file)) + " " + std::to_string(file.bytes) + " " +
                    decimal_ns(file.modified) + " " + std::to_string(file.key.inode) + " " +
                    std::to_string(file.key.changed_ns));
  }
  for (const FileStat& skipped : walk->skipped) {
    lines.push_back("skipped " + skipped.path + " " + std::to_string(skipped.bytes) + " " +
                    skipped.modified_ns);
  }
  lines.push_back("platform " + std::to_string(walk->skipped_platform));
  lines.push_back(walk->limited ? "limited" : "complete");
  return lines;
}

void write_files(const TempProject& temp, const std::string& folder, int count) {
  for (int i = 0; i < count; ++i) temp.write(folder + "/f" + std::to_string(10'000 + i) + ".txt", "x");
}

// A folder of every kind of entry the walk tells apart, spread over more names than one thread
// reads of a folder, and folders that nest.
void mixed_tree(const TempProject& temp) {
  for (int p = 0; p < 12; ++p) {
    for (int m = 0; m < 4; ++m) write_files(temp, "pkg" + std::to_string(p) + "/mod" + std::to_string(m), 5);
  }
  write_files(temp, "wide", 150);
  for (int i = 0; i < 20; ++i) temp.write("wide/sub" + std::to_string(i) + "/inner.py", "pass\n");
  for (const char* name :
       {"wide/a\\b.txt", "wide/CON.txt", "wide/.hidden", "wide/node_modules/x.js", "wide/.gitignore"}) {
    temp.write(name, "x");
  }
  fs::create_directories(temp.path("wide/we:ird"));
  fs::create_symlink(temp.path("wide/f10000.txt"), temp.path("wide/link.txt"));
  fs::create_directory_symlink(temp.outside(), temp.path("wide/outside"));
  ASSERT_EQ(::mkfifo(temp.path("wide/pipe").c_str(), 0600), 0);
  // A folder whose name is a prefix of a sibling's that sorts before "/": paths need the final sort.
  temp.write("a/x.txt", "x");
  temp.write("a-b.txt", "x");
  temp.write("a.txt", "x");
}

TEST(ProjectWalk, SpreadWalkFindsWhatTheSerialWalkFinds) {
  const std::vector<std::pair<std::string, std::function<void(const TempProject&)>>> cases{
      {"empty", [](const TempProject&) {}},
      {"mixed", mixed_tree},
      {"one wide folder", [](const TempProject& temp) { write_files(temp, "only", 300); }},
      {"depth limit",
       [](const TempProject& temp) {
         std::string folder;
         for (int depth = 1; depth <= 21; ++depth) folder += "d/";
         temp.write(folder + "deep.txt", "x");
         temp.write("e.txt", "x");
       }},
      {"exactly the file limit", [](const TempProject& temp) { write_files(temp, "f", 4'096); }},
      {"past the file limit",
       [](const TempProject& temp) {
         write_files(temp, "f", 4'096);
         temp.write("g/after.txt", "x");
       }},
      {"unreadable folder",
       [](const TempProject& temp) {
         write_files(temp, "open", 3);
         write_files(temp, "shut", 3);
         fs::permissions(temp.path("shut"), fs::perms::none);
       }},
  };
  for (const auto& [name, make] : cases) {
    TempProject temp;
    make(temp);
    // Each walk reads the root from its own descriptor, as each scan does.
    const auto open_root = [&] {
      return platform::fs::UniqueFd(::open(temp.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    const auto serial = described(walk_project(open_root().get(), "", platform::fs::real_syscalls()));
    for (std::size_t threads : {1u, 2u, 8u}) {
      EXPECT_EQ(described(walk_project_spread(open_root().get(), "", threads)), serial)
          << name << ", threads " << threads;
    }
    // 414 files, 6 skipped entries (4 of them ones the project cannot hold), the counter and the flag.
    if (name == "mixed") {
      EXPECT_EQ(serial.size(), 422u);
    }
    fs::permissions(temp.root(), fs::perms::owner_all, fs::perm_options::add);
    std::error_code ignored;
    fs::permissions(temp.path("shut"), fs::perms::owner_all, ignored);
  }
}

}  // namespace
}  // namespace kovra::runtime
