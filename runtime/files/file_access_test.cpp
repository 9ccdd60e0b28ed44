#include "runtime/files/file_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/hash.hpp"
#include "runtime/files/testdata/fault_syscalls.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::TempProject;

constexpr std::size_t kPreviewLimit = 2'097'152;

void make_fifo(const TempProject& t, const std::string& relative) {
  stdfs::create_directories(t.path(relative).parent_path());
  ASSERT_EQ(::mkfifo(t.path(relative).c_str(), 0644), 0);
}

void make_socket(const TempProject& t, const std::string& relative) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string where = t.path(relative).string();
  ASSERT_LT(where.size(), sizeof address.sun_path);
  where.copy(address.sun_path, where.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the socket file stays behind
}

struct OpenCheckedCase {
  std::string name;
  std::function<void(const TempProject&)> setup;
  std::string path;
  std::size_t maximum;
  std::string expected_content;  // when expected_message is empty
  std::string expected_message;
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const OpenCheckedCase& c, std::ostream* os) { *os << (c.name); }

class OpenCheckedTest : public ::testing::TestWithParam<OpenCheckedCase> {};

TEST_P(OpenCheckedTest, ReadsOnlyPlainProjectFilesWithinTheLimit) {
  const auto& c = GetParam();
  TempProject t;
  c.setup(t);
  auto result = open_checked(t.project(), c.path, c.maximum);
  if (c.expected_message.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected_content);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected_message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCheckedTest,
    ::testing::Values(
        OpenCheckedCase{"PlainFile", [](auto& t) { t.write("src/main.rs", "fn main() {}\n"); }, "src/main.rs",
                        kPreviewLimit, "fn main() {}\n", ""},
        OpenCheckedCase{"EmptyFile", [](auto& t) { t.write("a.md", ""); }, "a.md", kPreviewLimit, "", ""},
        OpenCheckedCase{"GitignoreInFolder", [](auto& t) { t.write("src/.gitignore", "*.o\n"); },
                        "src/.gitignore", kPreviewLimit, "*.o\n", ""},
        OpenCheckedCase{"NameWithoutKind", [](auto& t) { t.write("src/Makefile", "all:\n"); }, "src/Makefile",
                        kPreviewLimit, "all:\n", ""},
        OpenCheckedCase{"GeneratedFolder", [](auto& t) { t.write("node_modules/x.js", "x"); },
                        "node_modules/x.js", kPreviewLimit, "", "Evidence path ไม่ปลอดภัย"},
        OpenCheckedCase{"ParentComponent", [](auto&) {}, "../secret.txt", kPreviewLimit, "",
                        "Evidence path ไม่ปลอดภัย"},
        OpenCheckedCase{"AbsolutePath", [](auto&) {}, "/etc/hostname", kPreviewLimit, "",
                        "Evidence path ไม่ปลอดภัย"},
        OpenCheckedCase{"HiddenFile", [](auto& t) { t.write("src/.env", "KEY=1"); }, "src/.env",
                        kPreviewLimit, "", "Evidence path ไม่ปลอดภัย"},
        OpenCheckedCase{"MissingFile", [](auto&) {}, "missing.rs", kPreviewLimit, "", "Evidence อ่าน/ล็อกไม่ได้"},
        OpenCheckedCase{"SymlinkToFile",
                        [](auto& t) {
                          t.write("real.rs", "x");
                          stdfs::create_symlink("real.rs", t.path("link.rs"));
                        },
                        "link.rs", kPreviewLimit, "", "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
        OpenCheckedCase{"SymlinkOutOfTheProject",
                        [](auto& t) {
                          std::ofstream(t.outside() / "secret.rs") << "secret";
                          stdfs::create_symlink(t.outside() / "secret.rs", t.path("link.rs"));
                        },
                        "link.rs", kPreviewLimit, "", "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
        OpenCheckedCase{"SymlinkedFolderInTheChain",
                        [](auto& t) {
                          t.write("real/a.rs", "x");
                          stdfs::create_directory_symlink("real", t.path("src"));
                        },
                        "src/a.rs", kPreviewLimit, "",
                        "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
        OpenCheckedCase{"FileInPlaceOfAFolder", [](auto& t) { t.write("src", "x"); }, "src/a.rs",
                        kPreviewLimit, "", "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
        OpenCheckedCase{"FifoInPlaceOfAFolder", [](auto& t) { make_fifo(t, "src"); }, "src/a.rs",
                        kPreviewLimit, "", "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
        OpenCheckedCase{"HardLink",
                        [](auto& t) {
                          t.write("a.rs", "x");
                          stdfs::create_hard_link(t.path("a.rs"), t.path("b.rs"));
                        },
                        "a.rs", kPreviewLimit, "", "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
        OpenCheckedCase{"Fifo", [](auto& t) { make_fifo(t, "pipe.rs"); }, "pipe.rs", kPreviewLimit, "",
                        "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
        // A socket cannot even be opened, yet it is there and is no file: the FIFO's answer.
        OpenCheckedCase{"Socket", [](auto& t) { make_socket(t, "sock.rs"); }, "sock.rs", kPreviewLimit, "",
                        "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
        OpenCheckedCase{"FolderAtTheEnd", [](auto& t) { stdfs::create_directories(t.path("src/lib.rs")); },
                        "src/lib.rs", kPreviewLimit, "", "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"}),
    [](const auto& info) { return info.param.name; });

// The scan's reader opens files beneath the root's descriptor instead of through the folder chain;
// every case gets open_checked's own answer from it, and a refused read leaves no bytes behind.
TEST_P(OpenCheckedTest, TheScanReaderAnswersAsOpenChecked) {
  const auto& c = GetParam();
  TempProject t;
  c.setup(t);
  const ProjectFileReader reader(t.project());
  std::string bytes = "left from the file before";
  auto result = reader.read(c.path, c.maximum, bytes);
  if (c.expected_message.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(bytes, c.expected_content);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected_message);
    EXPECT_TRUE(bytes.empty());
  }
}

// "read " + the bytes, or the message: one line per read in the tests below.
std::string reader_outcome(const ProjectFileReader& reader, const std::string& path,
                           std::size_t maximum = kPreviewLimit) {
  std::string bytes;
  auto read = reader.read(path, maximum, bytes);
  return read ? "read " + bytes : read.error();
}

TEST(CheckedAccessTest, OpenCheckedReturnsUpToTheMaximumAndRefusesOneByteMore) {
  TempProject t;
  const std::string exact(kPreviewLimit, 'x');
  t.write("exact.txt", exact);
  t.write("over.txt", exact + "y");
  auto returned = open_checked(t.project(), "exact.txt", kPreviewLimit);
  ASSERT_TRUE(returned.has_value()) << returned.error();
  EXPECT_EQ(*returned, exact);
  // The refusal names the file, its size and the limit, and what to do instead.
  const std::string too_large =
      "Evidence เกินขนาด ไม่มีเนื้อหาถูกตัด: over.txt มี 2,097,153 bytes เกินเพดาน 2,097,152 bytes"
      " · เลือกไฟล์ที่ไม่เกิน 2,097,152 bytes หรือแบ่งเนื้อหาเป็นไฟล์ที่เล็กลง";
  auto refused = open_checked(t.project(), "over.txt", kPreviewLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), too_large);

  const ProjectFileReader reader(t.project());
  EXPECT_EQ(reader_outcome(reader, "exact.txt"), "read " + exact);
  EXPECT_EQ(reader_outcome(reader, "over.txt"), too_large);
  // One buffer for file after file, as a scan worker keeps it: a short file after a long one.
  std::string bytes;
  ASSERT_TRUE(reader.read("exact.txt", kPreviewLimit, bytes).has_value());
  t.write("short.txt", "ab");
  ASSERT_TRUE(reader.read("short.txt", kPreviewLimit, bytes).has_value());
  EXPECT_EQ(bytes, "ab");
}

// The folder that was opened as the project is moved away and a new folder takes its name.
void replace_root(const TempProject& t) {
  stdfs::rename(t.root(), t.outside() / "moved");
  stdfs::create_directory(t.root());
}

// Deleted and made again under the same name: ext4 hands the new folder the freed inode number at
// once, so only the birth time can tell that it is not the folder that was opened. The file system
// decides when a number is reused; try until it is (almost always at the first attempt on ext4).
void remake_root(const TempProject& t, std::uint64_t old_inode) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    stdfs::remove(t.root());
    stdfs::create_directory(t.root());
    struct stat st {};
    if (::stat(t.root().c_str(), &st) == 0 && st.st_ino == old_inode) return;
  }
}

TEST(CheckedAccessTest, AFileReplacedWhileReadIsReadAgainNeverRefusedAsALink) {
  struct Case {
    std::string name;
    int replaced_reads;  // how many reads in a row a new version is renamed over the file just before
    std::optional<std::string> content;
    std::string message;
  };
  const Case cases[] = {
      {"replaced during the read", 1, "version 1", ""},
      {"replaced during both reads", 2, std::nullopt, std::string(kMsgFileReplacedWhileRead)},
      {"not replaced", 0, "version 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject t;
    t.write("src/a.ts", "version 0");
    testing::FaultSyscalls sys;
    for (int i = 1; i <= c.replaced_reads; ++i) {
      // What a save does: a whole new file renamed into place while a reader holds the old one open.
      sys.on(testing::Op::kReadOriginal, i, [&t, i] {
        t.write("src/.next", "version " + std::to_string(i));
        stdfs::rename(t.path("src/.next"), t.path("src/a.ts"));
      });
    }
    auto read = open_checked(t.project(), "src/a.ts", kPreviewLimit, sys);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.message);
    }
  }
  // A second name of the same file is still a link.
  TempProject t;
  t.write("a.ts", "x");
  ASSERT_EQ(::link(t.path("a.ts").c_str(), t.path("b.ts").c_str()), 0);
  EXPECT_EQ(open_checked(t.project(), "a.ts", kPreviewLimit).error(),
            "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction");
}

TEST(CheckedAccessTest, ReplacedRootIsRefusedByEveryCheckedReader) {
  for (bool remade : {false, true}) {
    SCOPED_TRACE(remade ? "deleted and made again" : "moved away");
    TempProject t;
    const ProjectRoot project = t.project();
    remade ? remake_root(t, project.identity.inode) : replace_root(t);
    t.write("package.json", "{}");

    auto preview = open_checked(project, "package.json", kPreviewLimit);
    ASSERT_FALSE(preview.has_value());
    EXPECT_EQ(preview.error(), "Project root ถูกแทนที่");

    auto manifest = read_manifest_checked(project, "package.json", core::sha256_label("{}"));
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), "โฟลเดอร์โปรเจกต์ถูกแทนที่ กรุณาเปิดใหม่ก่อนรัน");

    const ProjectFileReader reader(project);
    EXPECT_EQ(reader_outcome(reader, "package.json"), "Project root ถูกแทนที่");
    // The path test still comes first, as in open_checked.
    EXPECT_EQ(reader_outcome(reader, "../package.json"), "Evidence path ไม่ปลอดภัย");
  }
}

// Whether the file system hands a remade folder the old inode number at a given moment is its own
// choice, so the birth time's part in the identity is also checked directly: the same device and
// inode number with another birth time is a replaced root.
TEST(CheckedAccessTest, SameInodeNumberWithAnotherBirthTimeIsAReplacedRoot) {
  TempProject t;
  t.write("package.json", "{}");
  ProjectRoot project = t.project();
  if (!project.identity.birth_ns) GTEST_SKIP() << "this file system reports no birth time";
  ASSERT_TRUE(open_checked(project, "package.json", kPreviewLimit).has_value());
  *project.identity.birth_ns += 1;
  auto preview = open_checked(project, "package.json", kPreviewLimit);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error(), "Project root ถูกแทนที่");
}

TEST(CheckedAccessTest, RootReplacedByALinkIsRefusedAsALink) {
  TempProject t;
  t.write("a.rs", "x");
  const ProjectRoot project = t.project();
  stdfs::rename(t.root(), t.outside() / "moved");
  stdfs::create_directory_symlink(t.outside() / "moved", t.root());

  auto preview = open_checked(project, "a.rs", kPreviewLimit);
  ASSERT_FALSE(preview.has_value());
  EXPECT_EQ(preview.error(), "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์");
}

struct ManifestCase {
  std::string name;
  std::function<void(const TempProject&)> setup;
  std::string path;
  std::string expected_hash;
  std::string expected_message;  // empty: the lock is returned
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << (c.name); }

class ManifestTest : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTest, LocksOnlyTheAnnouncedContent) {
  const auto& c = GetParam();
  TempProject t;
  c.setup(t);
  auto result = read_manifest_checked(t.project(), c.path, c.expected_hash);
  if (!c.expected_message.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected_message);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(core::sha256_label(result->content), c.expected_hash);
  // The checked file and its folders stay open with the lock.
  EXPECT_TRUE(result->file.valid());
  EXPECT_TRUE(result->folders.holds(t.root().string()));
  const auto folder = t.path(c.path).parent_path().string();
  EXPECT_TRUE(result->folders.holds(folder));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestTest,
    ::testing::Values(ManifestCase{"InAFolder", [](auto& t) { t.write("web/package.json", "{}"); },
                                   "web/package.json", core::sha256_label("{}"), ""},
                      ManifestCase{"ChangedContent",
                                   [](auto& t) { t.write("requirements.txt", "flask==3\n"); },
                                   "requirements.txt", core::sha256_label("flask==2\n"),
                                   "manifest เปลี่ยนก่อนเริ่มรัน กรุณากดใหม่"},
                      ManifestCase{"HardLink",
                                   [](auto& t) {
                                     t.write("index.html", "<p>");
                                     stdfs::create_hard_link(t.path("index.html"), t.path("copy.html"));
                                   },
                                   "index.html", core::sha256_label("<p>"),
                                   "manifest สำหรับรันต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink"},
                      ManifestCase{"Symlink",
                                   [](auto& t) {
                                     t.write("real.json", "{}");
                                     stdfs::create_symlink("real.json", t.path("package.json"));
                                   },
                                   "package.json", core::sha256_label("{}"),
                                   "manifest สำหรับรันต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink"},
                      ManifestCase{"Fifo", [](auto& t) { make_fifo(t, "package.json"); }, "package.json",
                                   core::sha256_label(""), "manifest สำหรับรันต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink"},
                      ManifestCase{"Missing", [](auto&) {}, "package.json", core::sha256_label("{}"),
                                   "เปิด manifest สำหรับรันไม่ได้"},
                      ManifestCase{"ParentComponent",
                                   [](auto& t) { std::ofstream(t.outside() / "package.json") << "{}"; },
                                   "../package.json", core::sha256_label("{}"),
                                   "เส้นทาง manifest สำหรับรันไม่อยู่ใน Project Space"},
                      ManifestCase{"AbsolutePath", [](auto&) {}, "/etc/hostname", core::sha256_label(""),
                                   "เส้นทาง manifest สำหรับรันไม่อยู่ใน Project Space"}),
    [](const auto& info) { return info.param.name; });

TEST(CheckedAccessTest, ManifestOfExactlyTheLimitIsLockedAndOneByteMoreIsRefused) {
  TempProject t;
  const std::string exact(kManifestByteLimit, 'm');
  t.write("exact.json", exact);
  t.write("over.json", exact + "m");
  auto locked = read_manifest_checked(t.project(), "exact.json", core::sha256_label(exact));
  ASSERT_TRUE(locked.has_value()) << locked.error();
  EXPECT_EQ(locked->content, exact);
  auto refused = read_manifest_checked(t.project(), "over.json", core::sha256_label(exact + "m"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "manifest เปลี่ยนก่อนเริ่มรัน กรุณากดใหม่");
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(CheckedAccessTest, TrunkConfigSlotKeepsTheLatestCheckedHandle) {
  TempProject t;
  t.write("Trunk.toml", "[build]\n");
  const ProjectRoot project = t.project();
  const std::string hash = core::sha256_label("[build]\n");

  ConfigSlot slot;
  ASSERT_TRUE(read_trunk_config(slot, project, hash).has_value());
  const int first = slot.file.get();
  ASSERT_TRUE(fd_is_open(first));
  ASSERT_TRUE(read_trunk_config(slot, project, hash).has_value());
  EXPECT_NE(slot.file.get(), first);
  EXPECT_FALSE(fd_is_open(first));

  // A failed check leaves the slot as it was.
  const int held = slot.file.get();
  auto changed = read_trunk_config(slot, project, core::sha256_label("other"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "Trunk.toml เปลี่ยนก่อนเริ่มรัน กรุณากดใหม่");
  EXPECT_EQ(slot.file.get(), held);
  EXPECT_TRUE(fd_is_open(held));
}

TEST(CheckedAccessTest, TrunkConfigRefusals) {
  struct Case {
    std::function<void(const TempProject&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {[](auto&) {}, "Trunk.toml ล็อกไม่ได้"},
      {[](auto& t) {
         t.write("real.toml", "x");
         stdfs::create_symlink("real.toml", t.path("Trunk.toml"));
       },
       "Trunk.toml ต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink"},
      {[](auto& t) {
         t.write("Trunk.toml", "x");
         stdfs::create_hard_link(t.path("Trunk.toml"), t.path("other.toml"));
       },
       "Trunk.toml ต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink"},
      {[](auto& t) { t.write("Trunk.toml", std::string(kManifestByteLimit + 1, 'x')); },
       "Trunk.toml เปลี่ยนก่อนเริ่มรัน กรุณากดใหม่"},
  };
  for (const auto& c : cases) {
    TempProject t;
    c.setup(t);
    ConfigSlot slot;
    auto result = read_trunk_config(slot, t.project(), core::sha256_label("x"));
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_FALSE(slot.file.valid());
  }
}

TEST(CheckedAccessTest, TargetDirIsCreatedAndHeldOrRefusedWhenNotAFolder) {
  {
    TempProject t;
    FolderLocks locks;
    ASSERT_TRUE(lock_target_dir(locks, t.root().string()).has_value());
    EXPECT_TRUE(stdfs::is_directory(t.path("target")));
    EXPECT_TRUE(locks.holds((t.root() / "target").string()));
    EXPECT_TRUE(locks.holds(t.root().string()));
    EXPECT_TRUE(locks.holds("/"));
    // Locking again reuses what is held.
    const std::size_t held = locks.size();
    ASSERT_TRUE(lock_target_dir(locks, t.root().string()).has_value());
    EXPECT_EQ(locks.size(), held);
  }
  for (bool as_link : {true, false}) {
    TempProject t;
    if (as_link) {
      stdfs::create_directory(t.outside() / "elsewhere");
      stdfs::create_directory_symlink(t.outside() / "elsewhere", t.path("target"));
    } else {
      t.write("target", "not a folder");
    }
    FolderLocks locks;
    auto result = lock_target_dir(locks, t.root().string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์");
    EXPECT_FALSE(locks.holds((t.root() / "target").string()));
  }
}

TEST(CheckedAccessTest, RootHandleGivesTheFolderIdentityOnlyForARealFolder) {
  TempProject t;
  struct stat st {};
  ASSERT_EQ(::stat(t.root().c_str(), &st), 0);
  auto identity = open_project_root_handle(t.root().string());
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(st.st_ino));

  stdfs::create_directory_symlink(t.root(), t.outside() / "link");
  t.write("file.txt", "x");
  const std::pair<std::string, std::string> refusals[] = {
      {(t.outside() / "link").string(), "Project Space ต้องเป็น directory จริง"},
      {t.path("file.txt").string(), "Project Space ต้องเป็น directory จริง"},
      {(t.outside() / "missing").string(), "เปิด handle ของ Project Space ไม่ได้"},
      {"", "เปิด handle ของ Project Space ไม่ได้"},
  };
  for (const auto& [path, message] : refusals) {
    auto result = open_project_root_handle(path);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), message) << path;
  }
}

TEST(CheckedAccessTest, LocalDriveAllowList) {
  TempProject t;
  const std::pair<std::string, std::string> cases[] = {
      {t.root().string(), ""},
      {"relative/project", "Apply ต้องใช้ local disk"},
      {"", "Apply ต้องใช้ local disk"},
      {"//server/share/project", "Secure Apply รองรับ local Linux project เท่านั้น"},
      // procfs is no disk at all; a path that cannot be asked is refused the same way.
      {"/proc/self", "Apply ไม่รองรับ network/mapped remote drive"},
      {(t.outside() / "missing").string(), "Apply ไม่รองรับ network/mapped remote drive"},
  };
  for (const auto& [root, message] : cases) {
    auto result = check_local_drive(root);
    if (message.empty()) {
      EXPECT_TRUE(result.has_value()) << root;
    } else {
      ASSERT_FALSE(result.has_value()) << root;
      EXPECT_EQ(result.error().message, message) << root;
      EXPECT_TRUE(result.error().rolled_back);
      EXPECT_FALSE(result.error().recovery_required);
    }
  }
}

TEST(CheckedAccessTest, FolderChainCreatesOnlyTheLastFolderAndKeepsWhatItLocked) {
  TempProject t;
  FolderLocks locks;
  // The parent of a folder to create must already exist.
  auto deep = lock_folder_chain(locks, (t.root() / "a" / "b").string(), true);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้");
  EXPECT_FALSE(stdfs::exists(t.path("a")));
  // The folders above the failure stay held.
  EXPECT_TRUE(locks.holds(t.root().string()));

  ASSERT_TRUE(lock_folder_chain(locks, (t.root() / "a").string(), true).has_value());
  ASSERT_TRUE(lock_folder_chain(locks, (t.root() / "a" / "b").string(), true).has_value());
  EXPECT_TRUE(stdfs::is_directory(t.path("a/b")));
  EXPECT_TRUE(locks.holds(t.root().string() + "/a/b/"));  // keys compare as paths

  auto dotted = lock_folder_chain(locks, t.root().string() + "/a/../a", false);
  ASSERT_FALSE(dotted.has_value());
  EXPECT_EQ(dotted.error().message, "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้");
}

std::string outcome(const std::expected<std::string, std::string>& result) {
  return result ? "read " + *result : result.error();
}
std::string outcome(const std::expected<ManifestLock, std::string>& result) {
  return result ? "locked " + result->content : result.error();
}
std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "locked" : result.error();
}

// A mount inside the project (a tmpfs here; on a user's machine a network, FUSE or bind mount that
// the root's own local-disk check would refuse) is refused below the root like a link, while a
// project whose root is itself a mount point is used as usual.
TEST(CheckedAccessTest, MountPointsBelowTheRootAreRefused) {
  const std::string kLink = "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์";
  TempProject t;
  stdfs::create_directories(t.path("data"));
  stdfs::create_directories(t.path("target"));
  stdfs::create_directories(t.path("mounted-root"));
  auto report = testing::with_tmpfs_mounted({t.path("data"), t.path("target"), t.path("mounted-root")}, [&t] {
    t.write("data/a.rs", "x");
    t.write("top.rs", "y");
    t.write("mounted-root/src/b.rs", "z");
    const ProjectRoot project = t.project();
    FolderLocks locks;
    const ProjectRoot inner{t.path("mounted-root").string(),
                            *open_project_root_handle(t.path("mounted-root").string())};
    return outcome(open_checked(project, "data/a.rs", kPreviewLimit)) + "\n" +
           outcome(read_manifest_checked(project, "data/a.rs", core::sha256_label("x"))) + "\n" +
           outcome(lock_target_dir(locks, project.root)) + "\n" +
           outcome(open_checked(project, "top.rs", kPreviewLimit)) + "\n" +
           outcome(open_checked(inner, "src/b.rs", kPreviewLimit)) + "\n" +
           reader_outcome(ProjectFileReader(project), "data/a.rs") + "\n" +
           reader_outcome(ProjectFileReader(project), "top.rs") + "\n";
  });
  if (!report) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*report, kLink + "\n" + kLink + "\n" + kLink + "\nread y\nread z\n" + kLink + "\nread y\n");
}

}  // namespace
}  // namespace kovra::runtime
