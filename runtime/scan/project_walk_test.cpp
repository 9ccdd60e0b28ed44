#include "runtime/scan/project_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/scan/file_system_stand_ins_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FatLike;
using testing::kExt4;
using testing::kFuse;
using testing::OfType;
using testing::set_back;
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
  // A Python virtual environment with more names than one thread reads of a folder: passed over.
  temp.write("wide/venv/pyvenv.cfg", "include-system-site-packages = false\n");
  write_files(temp, "wide/venv", 80);
  write_files(temp, "wide/venv/lib", 3);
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

platform::fs::UniqueFd open_folder(const fs::path& path) {
  return platform::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether `listings` holds names kept under the folder's status as it is now.
bool kept(const FolderListings& listings, const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  const auto ns = [](const timespec& ts) { return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; };
  return listings.kept()->contains(FolderStatus{st.st_dev, st.st_ino, ns(st.st_mtim), ns(st.st_ctim)});
}

bool lists(const std::expected<ProjectWalk, std::string>& walk, std::string_view path) {
  return walk && std::any_of(walk->files.begin(), walk->files.end(),
                             [&](const ListedFile& file) { return walk->path(file) == path; });
}

// A status-change time cannot be set back, so a folder's names are kept only once it has been left
// alone for a while: the trees of these tests wait that long once, before their first walk.
void let_folders_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2'100)); }

void starting_tree(const TempProject& temp) {
  temp.write("top.txt", "x");
  temp.write("src/a.txt", "x");
  temp.write("src/b.txt", "x");
  temp.write("src/deep/d.txt", "x");
}

// A walk that recalls a folder's names finds what a walk that reads every folder finds, after each
// change the names of a kept folder can undergo, on one thread and on several.
TEST(ProjectWalk, RecalledFolderNamesFollowEveryChange) {
  struct Case {
    std::string name;
    std::function<void(const TempProject&)> change;
    std::vector<std::string> listed;
    std::vector<std::string> gone;
    bool src_recalled;  // src itself unchanged: its kept names serve the rescan and stay kept
  };
  const std::vector<Case> cases{
      {"file added", [](const TempProject& t) { t.write("src/new.txt", "x"); }, {"src/new.txt"}, {}, false},
      {"file removed",
       [](const TempProject& t) { fs::remove(t.path("src/b.txt")); },
       {"src/a.txt"},
       {"src/b.txt"},
       false},
      {"file renamed",
       [](const TempProject& t) { fs::rename(t.path("src/b.txt"), t.path("src/c.txt")); },
       {"src/c.txt"},
       {"src/b.txt"},
       false},
      {"file replaced by a folder of its name",
       [](const TempProject& t) {
         fs::remove(t.path("src/b.txt"));
         t.write("src/b.txt/inner.txt", "x");
       },
       {"src/b.txt/inner.txt"},
       {"src/b.txt"},
       false},
      {"file added one folder down",
       [](const TempProject& t) { t.write("src/deep/e.txt", "x"); },
       {"src/deep/e.txt", "src/b.txt"},
       {},
       true},
      {"file rewritten",
       [](const TempProject& t) { t.write("src/b.txt", "longer"); },
       {"src/b.txt"},
       {},
       true},
  };
  struct Run {
    const Case& what;
    std::size_t threads;
    std::unique_ptr<TempProject> temp = std::make_unique<TempProject>();
  };
  std::vector<Run> runs;
  for (const Case& what : cases) {
    for (std::size_t threads : {1u, 8u}) {
      runs.push_back(Run{what, threads});
      starting_tree(*runs.back().temp);
    }
  }
  let_folders_settle();
  for (const Run& run : runs) {
    const TempProject& temp = *run.temp;
    const std::string name = run.what.name + ", threads " + std::to_string(run.threads);
    FolderListings listings;
    const auto first = walk_project_spread(open_folder(temp.root()).get(), "", run.threads, &listings);
    ASSERT_TRUE(first.has_value()) << name;
    EXPECT_TRUE(kept(listings, temp.root())) << name;
    EXPECT_TRUE(kept(listings, temp.path("src"))) << name;
    EXPECT_TRUE(kept(listings, temp.path("src/deep"))) << name;

    run.what.change(temp);
    const auto rescan = walk_project_spread(open_folder(temp.root()).get(), "", run.threads, &listings);
    EXPECT_EQ(described(rescan),
              described(walk_project(open_folder(temp.root()).get(), "", platform::fs::real_syscalls())))
        << name;
    for (const std::string& path : run.what.listed) EXPECT_TRUE(lists(rescan, path)) << name << ": " << path;
    for (const std::string& path : run.what.gone) EXPECT_FALSE(lists(rescan, path)) << name << ": " << path;
    EXPECT_TRUE(kept(listings, temp.root())) << name;
    EXPECT_EQ(kept(listings, temp.path("src")), run.what.src_recalled) << name;
  }
}

// A folder changed less than the margin ago is read on every walk and its names are not kept, so a
// second change in the same clock tick as the first cannot hide behind it.
TEST(ProjectWalk, FolderChangedWithinTheMarginIsReadEveryTime) {
  for (std::size_t threads : {1u, 8u}) {
    TempProject temp;
    starting_tree(temp);
    FolderListings listings;
    ASSERT_TRUE(walk_project_spread(open_folder(temp.root()).get(), "", threads, &listings).has_value());
    EXPECT_TRUE(listings.kept()->empty()) << threads;
    for (const std::string added : {"src/one.txt", "src/two.txt", "src/three.txt"}) {
      temp.write(added, "x");
      const auto walk = walk_project_spread(open_folder(temp.root()).get(), "", threads, &listings);
      EXPECT_TRUE(lists(walk, added)) << threads << ": " << added;
      EXPECT_FALSE(kept(listings, temp.path("src"))) << threads << ": " << added;
    }
  }
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A file added to a folder whose last write is then set back: where the file system's type says it
// keeps a change time no user can set, the moved change time shows the folder changed and the names
// it kept are recalled only until then; on any other file system the folder is read on every walk
// and nothing is kept, so the file is found although every time the walk is shown stayed the same.
TEST(ProjectWalk, FolderNamesAreRecalledOnlyWhereTheFileSystemKeepsChangeTimes) {
  struct Run {
    std::string name;
    std::unique_ptr<platform::fs::Syscalls> sys;
    bool keeps;
    std::size_t threads;
    std::unique_ptr<TempProject> temp = std::make_unique<TempProject>();
  };
  std::vector<Run> runs;
  for (std::size_t threads : {1u, 8u}) {
    runs.push_back({"ext4", std::make_unique<OfType>(kExt4), true, threads});
    runs.push_back({"FUSE of a FAT volume", std::make_unique<FatLike>(kFuse), false, threads});
  }
  for (const Run& run : runs) {
    run.temp->write("src/a.py", "a = 1\n");
    run.temp->write("src/pkg/b.py", "b = 2\n");
    for (const char* folder : {"src/pkg", "src", ""}) set_back(run.temp->path(folder));
  }
  // The real file system's own change times are recent: they must settle before names are kept.
  let_folders_settle();
  for (const Run& run : runs) {
    const std::string name = run.name + ", threads " + std::to_string(run.threads);
    const TempProject& temp = *run.temp;
    FolderListings listings;
    auto first = walk_project_spread(open_folder(temp.root()).get(), "", run.threads, &listings, *run.sys);
    ASSERT_TRUE(first.has_value()) << name << ": " << first.error();
    EXPECT_EQ(first->times_kept, run.keeps) << name;
    EXPECT_EQ(kept(listings, temp.path("src")), run.keeps) << name;

    temp.write("src/new.py", "n = 3\n");
    set_back(temp.path("src"));
    const auto rescan =
        walk_project_spread(open_folder(temp.root()).get(), "", run.threads, &listings, *run.sys);
    EXPECT_TRUE(lists(rescan, "src/new.py")) << name;
    EXPECT_TRUE(lists(rescan, "src/pkg/b.py")) << name;
    EXPECT_EQ(listings.kept()->empty(), !run.keeps) << name;
  }
}

// Two folders that trade inode numbers (a FAT volume mounted again numbers its folders anew) while
// their times stay alike: a walk that recalled one folder's names for the other fails, and the next
// walk reads every folder again rather than failing the same way until the project is reopened.
TEST(ProjectWalk, AFailedWalkKeepsNoFolderNames) {
  for (std::size_t threads : {1u, 8u}) {
    TempProject temp;
    temp.write("one/x.py", "x = 1\n");
    temp.write("two/y.py", "y = 2\n");
    for (const char* folder : {"one", "two", ""}) set_back(temp.path(folder));
    const ino_t one = inode_of(temp.path("one"));
    const ino_t two = inode_of(temp.path("two"));
    // A type the walk trusts, so that names are kept; the times come from the stand-in's own rule.
    FatLike before(kExt4);
    FatLike remounted(kExt4, {{one, two}, {two, one}});
    FolderListings listings;
    ASSERT_TRUE(
        walk_project_spread(open_folder(temp.root()).get(), "", threads, &listings, before).has_value());
    ASSERT_FALSE(listings.kept()->empty());

    const auto misled =
        walk_project_spread(open_folder(temp.root()).get(), "", threads, &listings, remounted);
    ASSERT_FALSE(misled.has_value()) << threads;
    EXPECT_EQ(misled.error(), "อ่านข้อมูลไฟล์ไม่ได้") << threads;
    EXPECT_TRUE(listings.kept()->empty()) << threads;
    for (int walk = 0; walk < 2; ++walk) {
      const auto again =
          walk_project_spread(open_folder(temp.root()).get(), "", threads, &listings, remounted);
      EXPECT_TRUE(lists(again, "one/x.py") && lists(again, "two/y.py")) << threads << ", walk " << walk;
    }
    EXPECT_FALSE(listings.kept()->empty()) << threads;
  }
}

}  // namespace
}  // namespace kovra::runtime
