#include "platform/folders/folder_watches.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;

struct Watched {
  test::PrivateScratch scratch;
  fs::path base = fs::canonical(scratch.path());

  fs::path make(const std::string& relative, const std::string& content = "x") const {
    const fs::path at = base / relative;
    fs::create_directories(at.parent_path());
    std::ofstream(at) << content;
    return at;
  }
  static platform::fs::UniqueFd open_folder(const fs::path& folder) {
    return platform::fs::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  static dev_t device(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_dev;
  }
};

// What each report names: "<watch>:<entry>" for each event.
std::vector<std::string> named(const FolderWatches::Report& report) {
  std::vector<std::string> out;
  for (const WatchEvent& event : report.events) out.push_back(std::to_string(event.watch) + ":" + event.name);
  return out;
}

// A folder's watch reports an entry made and an entry's mode changed, each by name, and nothing for a
// write to a file's content (who may change a file is what is read of it); a file watched by itself
// reports a change made through its other name in a folder no watch covers.
TEST(FolderWatches, AWatchReportsWhatChangesWhoMayWriteAndNothingElse) {
  Watched tree;
  const fs::path file = tree.make("watched/a.js");
  const fs::path twin = tree.base / "elsewhere" / "a.js";
  fs::create_directories(twin.parent_path());
  fs::create_hard_link(file, twin);
  FolderWatches watches(16);
  ASSERT_TRUE(watches.take().all);  // a first instance: nothing was believed before
  const auto folder = Watched::open_folder(tree.base / "watched");
  const int watch = watches.watch_folder(folder.get(), Watched::device(tree.base));
  ASSERT_GE(watch, 0);
  const int own = watches.watch_path(file.string(), false, Watched::device(tree.base));
  ASSERT_GE(own, 0);
  std::ofstream(file, std::ios::app) << "more";
  FolderWatches::Report nothing = watches.take();
  EXPECT_FALSE(nothing.all);
  EXPECT_TRUE(named(nothing).empty());
  tree.make("watched/b.js");
  EXPECT_EQ(named(watches.take()), std::vector<std::string>{std::to_string(watch) + ":b.js"});
  ASSERT_EQ(::chmod(twin.c_str(), 0666), 0);
  EXPECT_EQ(named(watches.take()), std::vector<std::string>{std::to_string(own) + ":"});
}

// No watch is had past the budget, nor on a file system whose changes the kernel does not report to
// watches (FUSE, network file systems); the local ones are watched.
TEST(FolderWatches, NoWatchPastTheBudgetNorWhereChangesGoUnreported) {
  Watched tree;
  tree.make("one/x");
  tree.make("two/x");
  FolderWatches watches(1);
  watches.take();
  const auto one = Watched::open_folder(tree.base / "one");
  const auto two = Watched::open_folder(tree.base / "two");
  EXPECT_GE(watches.watch_folder(one.get(), Watched::device(tree.base)), 0);
  EXPECT_EQ(watches.watch_folder(two.get(), Watched::device(tree.base)), -1);
  struct Row {
    const char* name;
    long type;
    bool reported;
  };
  for (const Row& row :
       {Row{"ext4", 0xEF53, true}, Row{"xfs", 0x58465342, true}, Row{"tmpfs", 0x01021994, true},
        Row{"btrfs", 0x9123683E, true}, Row{"FUSE", 0x65735546, false}, Row{"NFS", 0x6969, false},
        Row{"SMB", static_cast<long>(0xFE534D42), false}, Row{"9p", 0x01021997, false},
        Row{"an unknown one", 0x12345678, false}}) {
    EXPECT_EQ(reports_every_change(row.type), row.reported) << row.name;
  }
}

// Nothing may be believed after the mount table changed (a mount placed over a watched folder hides
// it without an event), and a forked copy of the process starts over with watches of its own. Each in
// a child, which has a mount namespace of its own for the mount.
TEST(FolderWatches, AMountOrAForkVoidsWhatWasWatched) {
  Watched tree;
  tree.make("watched/x");
  const std::string got = test::in_child([&]() -> std::string {
    // The namespace first: the watches read the mount table of the namespace they were made in.
    const bool own_mounts = ::geteuid() == 0 && test::enter_mount_namespace().empty();
    FolderWatches watches(16);
    watches.take();
    const auto folder = Watched::open_folder(tree.base / "watched");
    if (watches.watch_folder(folder.get(), Watched::device(tree.base)) < 0) return "no watch";
    std::string out = watches.take().all ? "all " : "quiet ";
    if (own_mounts && ::mount("tmpfs", (tree.base / "watched").c_str(), "tmpfs", 0, nullptr) == 0) {
      out += watches.take().all ? "mount:all " : "mount:quiet ";
    } else {
      out += "mount:left-out ";
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const FolderWatches::Report report = watches.take();
      ::_exit(report.all && report.renewed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    out += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "fork:renewed" : "fork:kept";
    return out;
  });
  if (got.find("mount:left-out") != std::string::npos) std::cout << "no mount namespace here; row left out\n";
  EXPECT_EQ(got.substr(0, 6), "quiet ");
  if (got.find("mount:left-out") == std::string::npos) {
    EXPECT_NE(got.find("mount:all "), std::string::npos) << got;
  }
  EXPECT_TRUE(got.ends_with("fork:renewed")) << got;
}

}  // namespace
}  // namespace kovra::platform::folders
