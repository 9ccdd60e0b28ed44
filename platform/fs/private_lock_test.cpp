// The lock only this user's processes can take: its folder must be closed to everyone else, and a
// holder's release (which removes the file's name) never lets two holders in at once.
#include "platform/fs/private_lock.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kovra::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kName = "project-1-2.lock";

class PrivateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "kovra-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    folder_ = base_ / "locks";
    stdfs::create_directory(folder_);
    stdfs::permissions(folder_, stdfs::perms::owner_all, stdfs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(base_, ignored);
  }

  // How many of this process's descriptors are open on the file now under the lock's name.
  int descriptors_on_lock_file() const {
    struct stat named {};
    if (::stat((folder_ / kName).c_str(), &named) != 0) return 0;
    int count = 0;
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino)
        ++count;
    }
    return count;
  }

  stdfs::path base_;
  stdfs::path folder_;
};

// A folder that someone else may enter, or a link in the folder's place, holds no lock: another user
// could open the file in it and hold this user's writes up.
TEST_F(PrivateLockTest, OnlyAFolderClosedToEveryoneElseHoldsTheLock) {
  struct Case {
    const char* name;
    stdfs::perms mode;
    bool linked;
    bool taken;
  };
  const Case cases[] = {
      {"this user's folder, closed", stdfs::perms::owner_all, false, true},
      {"a folder others may enter", stdfs::perms::owner_all | stdfs::perms::others_exec, false, false},
      {"a folder its group may read", stdfs::perms::owner_all | stdfs::perms::group_read, false, false},
      {"a link to a closed folder", stdfs::perms::owner_all, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::permissions(folder_, c.mode, stdfs::perm_options::replace);
    const stdfs::path used = c.linked ? base_ / "link" : folder_;
    if (c.linked) stdfs::create_directory_symlink(folder_, used);
    auto lock = take_private_lock(used, kName, milliseconds(0), nullptr);
    EXPECT_EQ(lock.has_value(), c.taken);
    if (!lock) {
      EXPECT_EQ(lock.error(), LockFailure::kUnavailable);
    }
    if (c.linked) stdfs::remove(used);
  }
}

// A waiter that opened the file before its holder released the lock (and removed the name) takes the
// lock on the file now under the name, not on the removed one: a later taker then finds it held.
TEST_F(PrivateLockTest, AWaiterOnAReleasedFileNeverHoldsTheLockBesideANewerHolder) {
  auto first = take_private_lock(folder_, kName, milliseconds(0), nullptr);
  ASSERT_TRUE(first.has_value());
  std::optional<std::expected<PrivateLock, LockFailure>> waiter;
  std::thread waiting([&] { waiter = take_private_lock(folder_, kName, milliseconds(60'000), nullptr); });
  // The waiter has opened the file once two of this process's descriptors are on it.
  while (descriptors_on_lock_file() < 2) std::this_thread::yield();
  first->release();
  waiting.join();
  ASSERT_TRUE(waiter->has_value());
  auto later = take_private_lock(folder_, kName, milliseconds(0), nullptr);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), LockFailure::kBusy);
  (*waiter)->release();
  EXPECT_TRUE(stdfs::is_empty(folder_));
  EXPECT_TRUE(take_private_lock(folder_, kName, milliseconds(0), nullptr).has_value());
}

}  // namespace
}  // namespace kovra::platform::fs
