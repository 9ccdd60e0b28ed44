// The no-replace move on file systems without RENAME_NOREPLACE, through a seam that answers for the
// flag as FUSE and NFS do, and refuses the hard link or the removal of the old name where a case asks.
#include "platform/fs/no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kovra::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// A file system that does not know the flag (`flag_answer`), and optionally refuses hard links or the
// removal of the moved file's old name.
class NoFlagSyscalls : public Syscalls {
 public:
  // An errno that answers a rename carrying RENAME_NOREPLACE; 0 lets that rename through to the
  // kernel, so one class plays both kinds of file system.
  int flag_answer = EINVAL;
  int link_answer = 0;
  int unlink_answer = 0;
  // Counts attempts, refused ones included, so a case can tell whether the move went as far as the
  // hard link.
  int links = 0;

  int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    // A rename without the flag still reaches the kernel: if the move ever fell back to a plain,
    // replacing rename, the old content of "target" would be lost and the test would see it.
    if ((flags & RENAME_NOREPLACE) != 0 && flag_answer != 0) return refuse(flag_answer);
    return Syscalls::rename_at(from_dir, from, to_dir, to, flags);
  }
  int link_at(int from_dir, const char* from, int to_dir, const char* to) override {
    ++links;
    if (link_answer != 0) return refuse(link_answer);
    return Syscalls::link_at(from_dir, from, to_dir, to);
  }
  int unlink_at(int dirfd, const char* name) override {
    // Only "temp" is refused. The rollback in rename_no_replace removes "target" through this same
    // method and has to get through.
    if (unlink_answer != 0 && std::strcmp(name, "temp") == 0) return refuse(unlink_answer);
    return Syscalls::unlink_at(dirfd, name);
  }

 private:
  // Fails the way a system call does, since rename_no_replace reads errno right after the -1.
  static int refuse(int error) {
    errno = error;
    return -1;
  }
};

class NoReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kovra-no-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
    std::ofstream(root_ / "temp") << "new";
  }
  void TearDown() override {
    ::close(dir_);
    stdfs::remove_all(root_);
  }
  std::string read(const char* name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const char* name) const {
    // The link itself is looked at, so a dangling link counts as an entry.
    return stdfs::symlink_status(root_ / name).type() != stdfs::file_type::not_found;
  }
  // A count of 2 would mean that the file still has both names, the state between link_at and
  // unlink_at.
  nlink_t links_of(const char* name) const {
    struct stat st {};
    EXPECT_EQ(::lstat((root_ / name).c_str(), &st), 0);
    return st.st_nlink;
  }

  stdfs::path root_;
  int dir_ = -1;
};

TEST_F(NoReplaceTest, WithoutTheFlagTheFileIsLinkedUnderTheNewNameAndTheOldNameRemoved) {
  for (int answer : {0, EINVAL, ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(answer);
    NoFlagSyscalls sys;
    sys.flag_answer = answer;
    // The round before moved "temp" away and left "target" behind; without these two steps the
    // next move would fail.
    std::ofstream(root_ / "temp") << "new";
    stdfs::remove(root_ / "target");
    auto moved = rename_no_replace(sys, dir_, "temp", dir_, "target");
    ASSERT_TRUE(moved.has_value()) << std::strerror(moved.error());
    EXPECT_EQ(read("target"), "new");
    EXPECT_EQ(links_of("target"), 1u);
    EXPECT_FALSE(exists("temp"));
    // With answer 0 the rename does the whole move; each of the three errors leads to exactly one
    // link.
    EXPECT_EQ(sys.links, answer == 0 ? 0 : 1);
  }
}

TEST_F(NoReplaceTest, ATakenNameIsNeverReplaced) {
  struct Case {
    const char* what;
    int flag_answer;
    bool dangling_link;
  };
  const Case cases[] = {
      {"file, flag known", 0, false},
      {"file, flag unknown", EINVAL, false},
      {"dangling link, flag known", 0, true},
      {"dangling link, flag unknown", EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the entry itself, so a link left by the round before goes too, and a missing entry
    // is no error.
    stdfs::remove(root_ / "target");
    if (c.dangling_link) {
      stdfs::create_symlink(root_ / "nowhere", root_ / "target");
    } else {
      std::ofstream(root_ / "target") << "old";
    }
    NoFlagSyscalls sys;
    sys.flag_answer = c.flag_answer;
    auto moved = rename_no_replace(sys, dir_, "temp", dir_, "target");
    ASSERT_FALSE(moved.has_value());
    // The same error comes from the rename where the flag is known and from the hard link where it
    // is not.
    EXPECT_EQ(moved.error(), EEXIST);
    EXPECT_EQ(stdfs::is_symlink(root_ / "target"), c.dangling_link);
    if (!c.dangling_link) {
      EXPECT_EQ(read("target"), "old");
    }
    // The refused move leaves "temp" whole, which is also why the next case can use it without
    // making it again.
    EXPECT_EQ(read("temp"), "new");
    EXPECT_EQ(links_of("temp"), 1u);
  }
}

TEST_F(NoReplaceTest, WhereNoSafeMoveExistsNothingChanges) {
  struct Case {
    const char* what;
    int flag_answer;
    int link_answer;
    int unlink_answer;
    int error;
  };
  // In the last case the link succeeds, so the file has two names; removing "temp" answers EIO,
  // "target" is found to be the same inode and is removed, and EIO is still the error returned.
  const Case cases[] = {
      // Any other refusal of the rename is the answer: the file system knew the flag.
      {"rename refused", EACCES, 0, 0, EACCES},
      {"no hard links (EPERM)", EINVAL, EPERM, 0, EPERM},
      {"no hard links (EOPNOTSUPP)", EINVAL, EOPNOTSUPP, 0, EOPNOTSUPP},
      {"old name cannot be removed", EINVAL, 0, EIO, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoFlagSyscalls sys;
    sys.flag_answer = c.flag_answer;
    sys.link_answer = c.link_answer;
    sys.unlink_answer = c.unlink_answer;
    auto moved = rename_no_replace(sys, dir_, "temp", dir_, "target");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), c.error);
    // EACCES ends the move at the rename; the EINVAL cases try the link once, even where it is
    // refused.
    EXPECT_EQ(sys.links, c.flag_answer == EINVAL ? 1 : 0);
    EXPECT_FALSE(exists("target"));
    EXPECT_EQ(read("temp"), "new");
    EXPECT_EQ(links_of("temp"), 1u);
  }
}

}  // namespace
}  // namespace kovra::platform::fs
