/*
 * Drives the memory store through real folders, links, mounts, locks and processes, checking both
 * what a call answers and what it leaves on disk. A store test builds a MemoryHome, takes a guard
 * from lock_memory_root and hands it to the read, write or path calls; the files are then
 * inspected through the home rather than the store. Disk failures come from small Syscalls
 * subclasses given to lock_memory_root, which later writes through that guard then use. The lock
 * tests cover threads of one process, which queue, and a second process, which makes the call
 * fail.
 */
#include "runtime/memory/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/cancel.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/memory/memory_fixture_test.hpp"

namespace kovra::runtime::memory {
namespace {

using testing::kProject;
using testing::MemoryHome;

// The argument order differs from the field order: the namespace comes last here so that it can
// default to the project, but sits between store and file in the location.
MemoryLocation at(std::string store, std::string file, std::string name_space = kProject) {
  return {std::move(store), std::move(name_space), std::move(file)};
}

using testing::error_of;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the setuid, setgid and sticky bits, so a stray one of those fails the comparison too.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Length is tested on both sides of the limit, 128 and 129. The "caf" case ends in a valid
// two-byte UTF-8 letter, so it is refused for not being ASCII, not for being malformed.
TEST(MemoryNamespace, AcceptsOnlyShortAsciiNames) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {kProject, true},
      {"A-z_09", true},
      {"", false},
      {"a b", false},
      {".", false},
      {"a.b", false},
      {"caf\xC3\xA9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_memory_namespace(c.text).has_value(), c.ok) << c.text;
}

TEST(MemoryRootLock, RefusesRelativeRootAndDotDotBeforeCreatingBelowIt) {
  MemoryHome home;
  EXPECT_EQ(error_of(lock_memory_root("relative/Reference", home.token())), kMsgRootNotAbsolute);
  // The path operator does not normalise, so ".." reaches the store as a component of its own.
  // Folders are made one by one on the way down, which is why "made" exists after the refusal.
  const auto root = home.home() / "made" / ".." / "below";
  EXPECT_EQ(error_of(lock_memory_root(root, home.token())), kMsgRootInvalid);
  // The walk created what it met before "..", and nothing after it.
  EXPECT_TRUE(std::filesystem::is_directory(home.home() / "made"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / "below"));
}

TEST(MemoryRootLock, CreatesPrivateFoldersAndFiles) {
  MemoryHome home;
  {
    // The inner block ends the guard before the modes are read, so what is checked is the state
    // that stays behind once the lock is released.
    auto guard = lock_memory_root(home.root(), home.token());
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_TRUE(write_memory_record(*guard, at("Result", "r.json"), "{}", RecordKind::kImmutable));
  }
  // Every folder from ".evk" down must be open to its owner alone, including those the record
  // write added below the root. Files get 0600, the lock file as well.
  EXPECT_EQ(mode_of(home.home() / ".evk"), 0700u);
  EXPECT_EQ(mode_of(home.root()), 0700u);
  EXPECT_EQ(mode_of(home.path("Result")), 0700u);
  EXPECT_EQ(mode_of(home.path("Result/" + kProject)), 0700u);
  EXPECT_EQ(mode_of(home.path("Result/" + kProject + "/r.json")), 0600u);
  EXPECT_EQ(mode_of(home.path(std::string(kLockFileName))), 0600u);
  // The lock file stays, empty.
  EXPECT_EQ(home.read(std::string(kLockFileName)), "");
}

// A link anywhere on the way, folder or file, is refused; so is a file with a second name.
TEST(MemoryRootLock, RefusesLinksAndHardLinksAnywhereInTheChain) {
  // The position decides which call refuses: the folders down to the root and the lock file are
  // met while locking, the rest only when a record is reached.
  enum class Where { kAboveRoot, kRoot, kStore, kNamespace, kFile, kHardLink, kLockFile };
  const struct {
    Where where;
    std::string_view message;
  } cases[] = {
      {Where::kAboveRoot, kMsgDirLink}, {Where::kRoot, kMsgDirLink},  {Where::kStore, kMsgDirLink},
      {Where::kNamespace, kMsgDirLink}, {Where::kFile, kMsgFileLink}, {Where::kHardLink, kMsgFileLink},
      {Where::kLockFile, kMsgFileLink},
  };
  for (const auto& c : cases) {
    MemoryHome home;
    const auto elsewhere = home.home() / "elsewhere";
    // The link target already holds a project folder, so a followed store or namespace link would
    // find a complete path and leave its file there, where the emptiness check at the end sees it.
    std::filesystem::create_directories(elsewhere / kProject);
    // This write also brings the root into being. The cases below need that, because creating a
    // symbolic or hard link does not create its parent folders.
    home.write("ShortNote/" + kProject + "/keep.json", "{}");
    switch (c.where) {
      case Where::kAboveRoot:
        // The real folder has to go first, since a link cannot be created under a name that is
        // taken.
        std::filesystem::remove_all(home.home() / ".evk");
        std::filesystem::create_directory_symlink(elsewhere, home.home() / ".evk");
        break;
      case Where::kRoot:
        std::filesystem::remove_all(home.root());
        std::filesystem::create_directory_symlink(elsewhere, home.root());
        break;
      case Where::kStore:
        std::filesystem::create_directory_symlink(elsewhere, home.path("Result"));
        break;
      case Where::kNamespace:
        std::filesystem::create_directories(home.path("Result"));
        std::filesystem::create_directory_symlink(elsewhere / kProject, home.path("Result/" + kProject));
        break;
      case Where::kFile:
        std::filesystem::create_directories(home.path("Result/" + kProject));
        std::filesystem::create_symlink(home.path("ShortNote/" + kProject + "/keep.json"),
                                        home.path("Result/" + kProject + "/r.json"));
        break;
      case Where::kHardLink:
        std::filesystem::create_directories(home.path("Result/" + kProject));
        // A hard link is an ordinary file to lstat, so looking for symbolic links would miss it;
        // what gives it away is a link count of 2.
        std::filesystem::create_hard_link(home.path("ShortNote/" + kProject + "/keep.json"),
                                          home.path("Result/" + kProject + "/r.json"));
        break;
      case Where::kLockFile:
        std::filesystem::create_hard_link(home.path("ShortNote/" + kProject + "/keep.json"),
                                          home.path(std::string(kLockFileName)));
        break;
    }
    const int where = static_cast<int>(c.where);
    auto guard = lock_memory_root(home.root(), home.token());
    // For these three positions no guard is ever handed out, so there is nothing to read or write
    // with and the case ends here.
    if (c.where == Where::kAboveRoot || c.where == Where::kRoot || c.where == Where::kLockFile) {
      EXPECT_EQ(error_of(guard), c.message) << where;
      continue;
    }
    ASSERT_TRUE(guard) << guard.error();
    // The limit of 100 is far above the two bytes in the target, so size cannot be the reason for
    // the refusal. Read and write must give the same message.
    EXPECT_EQ(error_of(read_memory_file(*guard, at("Result", "r.json"), 100)), c.message) << where;
    EXPECT_EQ(error_of(write_memory_record(*guard, at("Result", "r.json"), "{}", RecordKind::kReplaceable)),
              c.message)
        << where;
    // Nothing was written through the link.
    EXPECT_EQ(home.read("ShortNote/" + kProject + "/keep.json"), "{}") << where;
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere / kProject)) << where;
  }
}

// A home on a file system of its own (a /home partition) holds a working store; a mount in the
// store's own folders is refused like a link.
TEST(MemoryRootLock, AHomeOnItsOwnMountWorksAndAMountBelowItIsRefused) {
  const struct {
    std::string mounted;  // below the home; "" for the home itself
    std::string_view answer;
  } cases[] = {{"", "written"}, {".evk", kMsgDirOpen}, {".evk/Reference", kMsgDirOpen}};
  for (const auto& c : cases) {
    MemoryHome home;
    const auto mounted = home.home() / c.mounted;
    // A mount point must exist before something can be mounted on it. For the empty case this is
    // the home folder itself.
    std::filesystem::create_directories(mounted);
    // The callback folds its outcome into one string, "written" or the store's error, so one
    // comparison covers both the accepted and the refused mounts.
    auto report = runtime::testing::with_tmpfs_mounted({mounted}, [&]() -> std::string {
      auto guard = lock_memory_root(home.root(), home.token());
      if (!guard) return guard.error();
      auto written = write_memory_record(*guard, at("ShortNote", "n.json"), "{}", RecordKind::kReplaceable);
      return written ? "written" : written.error();
    });
    // An empty report means the mounts could not be set up at all. That says nothing about the
    // store, so the test is skipped and not failed.
    if (!report) GTEST_SKIP() << "this machine allows no mount namespace";
    EXPECT_EQ(*report, c.answer) << c.mounted;
  }
}

TEST(MemoryLocationCheck, RefusesBadComponents) {
  MemoryHome home;
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  // The last location has a good store and file but an empty namespace, so all three parts are
  // covered. Colon and backslash are legal in Linux file names; the store refuses them by its own
  // rule.
  for (const MemoryLocation& bad : {at("", "f"), at(".", "f"), at("Result", ".."), at("Result", "a/b"),
                                    at("Result", "a:b"), at("Result", "a\\b"), at("Result", "f", "")}) {
    EXPECT_EQ(error_of(resolve_memory_path(*guard, bad)), kMsgPath) << bad.store << "|" << bad.file;
  }
}

TEST(MemoryRead, ReturnsUpToTheLimitAndRefusesOneByteMoreWithoutCutting) {
  MemoryHome home;
  const std::string exact(4'096, 'x');
  home.write("Original/" + kProject + "/exact.meta.json", exact);
  home.write("Original/" + kProject + "/over.meta.json", exact + "x");
  // A lone 0xE9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence that never
  // follows. The file is far below the limit, so only its encoding can be at fault.
  home.write("Original/" + kProject + "/latin1.meta.json", "caf\xE9");
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  auto read = read_memory_file(*guard, at("Original", "exact.meta.json"), 4'096);
  // Two layers are checked: the outer one says whether the read failed, the inner one whether the
  // file was there.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, exact);
  EXPECT_EQ(error_of(read_memory_file(*guard, at("Original", "over.meta.json"), 4'096)), kMsgTooLarge);
  EXPECT_EQ(home.read("Original/" + kProject + "/over.meta.json"), exact + "x");
  EXPECT_EQ(error_of(read_memory_file(*guard, at("Original", "latin1.meta.json"), 4'096)), kMsgNotUtf8);
  // A file that does not exist is a successful read with nothing in it, not an error. Callers have
  // to test the inner value before using it.
  auto absent = read_memory_file(*guard, at("Original", "none.json"), 4'096);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(MemoryWrite, RecordLimitsPerStoreFolder) {
  MemoryHome home;
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  // Each folder is tried at its limit and one byte above it: 8,000,000 bytes for Result,
  // 100,000,000 for Changes.
  const struct {
    std::string store;
    std::size_t size;
    bool ok;
  } cases[] = {
      {"Result", 8'000'000, true},
      {"Result", 8'000'001, false},
      {"Changes", 100'000'000, true},
      {"Changes", 100'000'001, false},
  };
  for (const auto& c : cases) {
    // The size is part of the name, so each case has its own file and the existence check below
    // cannot be met by an earlier case.
    const std::string name = "r" + std::to_string(c.size);
    auto written =
        write_memory_record(*guard, at(c.store, name), std::string(c.size, 'x'), RecordKind::kReplaceable);
    EXPECT_EQ(error_of(written), c.ok ? "ok" : std::string(kMsgRecordTooLarge)) << c.store << " " << c.size;
    EXPECT_EQ(home.exists(c.store + "/" + kProject + "/" + name), c.ok);
  }
}

TEST(MemoryWrite, ImmutableSameBytesIsANoOpAndOtherBytesAreRefused) {
  MemoryHome home;
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  ASSERT_TRUE(write_memory_record(*guard, at("Result", "r.json"), "{\"a\":1}", RecordKind::kImmutable));
  // The inode is the evidence for the no-op. A write that goes through a temporary and a rename
  // would give the name a new inode even if the bytes were equal.
  struct stat before {};
  ASSERT_EQ(::stat(home.path("Result/" + kProject + "/r.json").c_str(), &before), 0);
  EXPECT_TRUE(write_memory_record(*guard, at("Result", "r.json"), "{\"a\":1}", RecordKind::kImmutable));
  EXPECT_EQ(
      error_of(write_memory_record(*guard, at("Result", "r.json"), "{\"a\":2}", RecordKind::kImmutable)),
      kMsgImmutableMismatch);
  struct stat after {};
  ASSERT_EQ(::stat(home.path("Result/" + kProject + "/r.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(home.read("Result/" + kProject + "/r.json"), "{\"a\":1}");
  // The full listing also shows that the refused write left no temporary behind.
  EXPECT_EQ(home.files(),
            (std::vector<std::string>{"Result/" + kProject + "/r.json", std::string(kLockFileName)}));

  // The second text is shorter than the first on purpose: writing over the old file in place
  // without truncating would leave a tail of "long old text" after "new".
  ASSERT_TRUE(
      write_memory_record(*guard, at("ShortNote", "n.json"), "long old text", RecordKind::kReplaceable));
  ASSERT_TRUE(write_memory_record(*guard, at("ShortNote", "n.json"), "new", RecordKind::kReplaceable));
  EXPECT_EQ(home.read("ShortNote/" + kProject + "/n.json"), "new");
}

// Fails the flush of file data (not of folders) so that a write stops half-way.
class FailingFlush : public platform::fs::Syscalls {
 public:
  // The descriptor's type decides: regular files fail with EIO, while folders take the real flush,
  // so the store's folders can still be set up before the record's data fails.
  int flush(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return Syscalls::flush(fd);
  }
};

TEST(MemoryWrite, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  MemoryHome home;
  {
    // The first version is written with the normal calls. The block then gives up the lock, which
    // the second lock_memory_root in this same process would otherwise wait for.
    auto guard = lock_memory_root(home.root(), home.token());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(write_memory_record(*guard, at("ShortNote", "note.json"), "old", RecordKind::kReplaceable));
  }
  // Declared before the guard so that it is destroyed after it: the guard goes on using these
  // calls.
  FailingFlush failing;
  auto guard = lock_memory_root(home.root(), home.token(), failing);
  ASSERT_TRUE(guard);
  EXPECT_EQ(
      error_of(write_memory_record(*guard, at("ShortNote", "note.json"), "new", RecordKind::kReplaceable)),
      kMsgFlush);
  // The failure comes before the rename, so the old name still holds the old bytes, and the
  // listing shows the half-written temporary was removed.
  EXPECT_EQ(home.read("ShortNote/" + kProject + "/note.json"), "old");
  EXPECT_EQ(home.files(),
            (std::vector<std::string>{"ShortNote/" + kProject + "/note.json", std::string(kLockFileName)}));
}

// Fails every flush of a folder once a record has been renamed into place.
class FailingFolderFlushAfterRename : public platform::fs::Syscalls {
 public:
  int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    // Set before the real call, so the attempt counts even if the rename itself fails.
    renamed_ = true;
    return Syscalls::rename_at(from_dir, from, to_dir, to, flags);
  }
  int flush(int fd) override {
    struct stat st {};
    if (renamed_ && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return Syscalls::flush(fd);
  }

 private:
  // False at first, so folder flushes made while the store is being set up succeed. It is never
  // reset: after the first rename every folder flush through this object fails.
  bool renamed_ = false;
};

TEST(MemoryWrite, ARecordInPlaceIsReportedWrittenEvenWhenItsFolderFlushFails) {
  for (RecordKind kind : {RecordKind::kReplaceable, RecordKind::kImmutable}) {
    MemoryHome home;
    // Needed anew for each kind, because the flag of a used object would already fail the flushes
    // that belong to setting up the next home.
    FailingFolderFlushAfterRename failing;
    auto guard = lock_memory_root(home.root(), home.token(), failing);
    ASSERT_TRUE(guard);
    // By now the record has its final name and the next read will find it, so the call must report
    // success although the flush after the rename failed.
    EXPECT_TRUE(write_memory_record(*guard, at("Result", "r.json"), "{\"a\":1}", kind));
    EXPECT_EQ(home.read("Result/" + kProject + "/r.json"), "{\"a\":1}");
    EXPECT_EQ(home.files(),
              (std::vector<std::string>{"Result/" + kProject + "/r.json", std::string(kLockFileName)}));
  }
}

// Answers EINVAL for RENAME_NOREPLACE, as FUSE file systems and NFS do.
class NoReplaceFlagUnknown : public platform::fs::Syscalls {
 public:
  int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    // Only renames carrying the flag are refused; plain ones pass through. The store therefore has
    // to reach its goal some other way, not merely repeat the call.
    if ((flags & RENAME_NOREPLACE) != 0) {
      errno = EINVAL;
      return -1;
    }
    return Syscalls::rename_at(from_dir, from, to_dir, to, flags);
  }
};

TEST(MemoryWrite, AnImmutableRecordIsWrittenWhereTheNoReplaceFlagIsUnknown) {
  MemoryHome home;
  NoReplaceFlagUnknown sys;
  auto guard = lock_memory_root(home.root(), home.token(), sys);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(write_memory_record(*guard, at("Result", "r.json"), "{\"a\":1}", RecordKind::kImmutable));
  EXPECT_EQ(home.read("Result/" + kProject + "/r.json"), "{\"a\":1}");
  // Working without the flag must not weaken the rule: other bytes under an existing name are
  // still refused, and the first record stays.
  EXPECT_EQ(
      error_of(write_memory_record(*guard, at("Result", "r.json"), "{\"a\":2}", RecordKind::kImmutable)),
      kMsgImmutableMismatch);
  EXPECT_EQ(home.read("Result/" + kProject + "/r.json"), "{\"a\":1}");
  EXPECT_EQ(home.files(),
            (std::vector<std::string>{"Result/" + kProject + "/r.json", std::string(kLockFileName)}));
}

TEST(MemoryWrite, ATemporaryLeftByAKilledWriterGoesWithTheNextWriteInItsFolder) {
  MemoryHome home;
  // Both leftovers begin with ".tmp", but only the first has the shape of the store's own
  // temporaries. Cleaning up by prefix alone would delete the second, which belongs to someone
  // else.
  home.write("Result/" + kProject + "/.tmpAb3dE9", "half");
  home.write("Result/" + kProject + "/.tmpother.json", "not ours");
  auto guard = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(guard);
  ASSERT_TRUE(write_memory_record(*guard, at("Result", "r.json"), "{}", RecordKind::kImmutable));
  EXPECT_FALSE(home.exists("Result/" + kProject + "/.tmpAb3dE9"));
  EXPECT_TRUE(home.exists("Result/" + kProject + "/.tmpother.json"));
}

TEST(ContentHash, AcceptsOnlyTheLowerCaseLabel) {
  const std::string hex(64, 'a');
  EXPECT_EQ(content_hash_hex("sha256:" + hex).value(), hex);
  // Each text breaks one rule: upper-case digits, 63 digits, another algorithm, no label. The last
  // has the right length but ends in "g", so counting characters is not enough.
  for (const std::string& bad : {"sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
                                 "sha512:" + hex, hex, "sha256:" + std::string(63, 'a') + "g"}) {
    EXPECT_EQ(error_of(content_hash_hex(bad)), kMsgHashLabel) << bad;
  }
}

// ---- The lock --------------------------------------------------------------------------------------

TEST(MemoryRootLock, TwoThreadsWaitInTurnAndBothSucceed) {
  MemoryHome home;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> done{0};
  // An ASSERT that fails in here only leaves this lambda, so "done" is raised just for a worker
  // that got through all 20 rounds.
  auto worker = [&](std::string name) {
    for (int i = 0; i < 20; ++i) {
      auto guard = lock_memory_root(home.root(), home.token());
      ASSERT_TRUE(guard) << guard.error();
      // Counted while the guard is held, so a value of 2 would mean that two threads were inside
      // the lock at once.
      const int now = ++inside;
      most_inside = std::max(most_inside.load(), now);
      ASSERT_TRUE(
          write_memory_record(*guard, at("Result", name + std::to_string(i)), "x", RecordKind::kImmutable));
      // Must come before the end of the iteration, where the guard is released; otherwise the next
      // holder could still see this thread counted.
      --inside;
    }
    ++done;
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(home.files().size(), 41u);  // 40 records and the lock file
}

TEST(MemoryRootLock, ACancelledWaiterGivesUpWithoutTouchingTheStore) {
  MemoryHome home;
  auto holder = lock_memory_root(home.root(), home.token());
  ASSERT_TRUE(holder);
  // A token of its own, so that cancelling the waiter leaves the home's token usable for the last
  // lock of the test.
  core::CancellationToken cancel;
  std::string outcome;
  std::thread waiter([&] {
    auto guard = lock_memory_root(home.root(), cancel);
    // Should the lock be granted after all, this write creates the Result folder, which the check
    // below would notice.
    if (guard) (void)write_memory_record(*guard, at("Result", "late"), "x", RecordKind::kImmutable);
    outcome = error_of(guard);
  });
  // The thread may already be waiting or may not have started yet. Both orders must end in the
  // same message, since the holder keeps the lock until after the join.
  cancel.cancel();
  waiter.join();
  EXPECT_EQ(outcome, kMsgCancelled);
  // Assigning an error destroys the guard held in the variable, and that releases the lock.
  holder = std::unexpected(std::string("released"));
  EXPECT_FALSE(home.exists("Result"));
  // The queue is free again.
  EXPECT_TRUE(lock_memory_root(home.root(), home.token()));
}

TEST(MemoryRootLock, AnotherProcessHoldingTheLockFailsTheCallAtOnce) {
  MemoryHome home;
  // The guard is a temporary and is gone at the end of this statement, so the child finds the file
  // present and unlocked. It opens without O_CREAT and relies on that.
  ASSERT_TRUE(lock_memory_root(home.root(), home.token()));  // creates the root and the lock file
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Built before the fork, so the child has no string to allocate and makes only system calls.
  const std::string lock_path = home.path(std::string(kLockFileName)).string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lock_path.c_str(), O_RDWR);
    // The byte tells the parent whether the lock was really taken, so a child that failed to get
    // it is not mistaken for a store that ignored it.
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has reported, which makes the order certain without any sleep.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // Unlike a thread of the same process, which waits its turn, a lock held by another process is
  // answered with an error straight away.
  EXPECT_EQ(error_of(lock_memory_root(home.root(), home.token())), kMsgFileOpen);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // The child's lock ends when its descriptor closes at exit. Waiting for that exit makes sure the
  // last lock below meets no holder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(lock_memory_root(home.root(), home.token()));
}

}  // namespace
}  // namespace kovra::runtime::memory
