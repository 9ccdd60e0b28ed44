#include "runtime/files/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/scoped_env_test.hpp"
#include "platform/folders/folders.hpp"
#include "platform/process/owner_tag.hpp"
#include "runtime/files/project_lock.hpp"
#include "runtime/files/testdata/fault_syscalls.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/files/testdata/ordinary_user.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultSyscalls;
using testing::Op;
using testing::TempProject;

constexpr const char* kCancelledBefore = "ยกเลิก Apply ก่อนเขียนไฟล์";
constexpr const char* kCancelledAfter = "ยกเลิก Apply และคืนไฟล์เดิม";
constexpr const char* kChangedSinceDiff = "ไฟล์เปลี่ยนหลังดู Diff ยังไม่เขียน กรุณาส่งคำขอใหม่";
constexpr const char* kNotPlain = "Apply ปฏิเสธ link/hardlink/alias หรือไฟล์ที่ไม่ใช่ disk file";
constexpr const char* kCannotCreate = "สร้างไฟล์ใหม่ไม่ได้ มีไฟล์อยู่แล้วหรือถูกล็อก";
constexpr const char* kCannotOpen = "ไฟล์เดิมไม่พร้อมเขียน กรุณาตรวจ Project Space";
constexpr const char* kRecovery = "Apply ไม่ครบและ rollback บางไฟล์ไม่สำเร็จ กรุณาตรวจไฟล์ใน Project Space";
// The mark of a writer that has ended: no process ever has an id above the kernel's limit (2^22).
const std::string kEndedWriter = "999999999-1";

PlanFile create(std::string path, std::string content) {
  PlanFile f{std::move(path), std::move(content), "", std::nullopt};
  f.content_hash = core::sha256_label(f.content);
  return f;
}

PlanFile modify(std::string path, const std::string& original, std::string content) {
  PlanFile f = create(std::move(path), std::move(content));
  f.original_content_hash = core::sha256_label(original);
  return f;
}

// Every entry below the root: files with their bytes, folders and other entries by kind.
std::map<std::string, std::string> snapshot(const TempProject& t) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(t.root())) {
    const std::string relative = stdfs::relative(entry.path(), t.root()).string();
    if (entry.is_symlink()) {
      out[relative] = "<link>";
    } else if (entry.is_directory()) {
      out[relative] = "<folder>";
    } else if (entry.is_regular_file()) {
      out[relative] = t.read(relative);
    } else {
      out[relative] = "<special>";
    }
  }
  return out;
}

std::uint64_t inode_of(const TempProject& t, const std::string& relative) {
  struct stat st {};
  EXPECT_EQ(::lstat(t.path(relative).c_str(), &st), 0) << relative;
  return st.st_ino;
}

void expect_error(const std::expected<std::vector<std::string>, WriteError>& result,
                  const std::string& message, bool rolled_back = true) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().rolled_back, rolled_back);
  EXPECT_EQ(result.error().recovery_required, !rolled_back);
}

TEST(WriterTest, CreatePlanMakesMissingFoldersAndWritesExactBytes) {
  TempProject t;
  t.write("README.md", "hi");
  const std::vector<PlanFile> plan = {create("src/new/a.rs", "fn a() {}\n"), create("b.py", "print(1)\n"),
                                      create("pkg/__init__.py", "")};
  core::CancellationToken token;
  auto result = apply_plan_files(t.project(), plan, &token);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, (std::vector<std::string>{"src/new/a.rs", "b.py", "pkg/__init__.py"}));
  EXPECT_EQ(snapshot(t), (std::map<std::string, std::string>{{"README.md", "hi"},
                                                             {"b.py", "print(1)\n"},
                                                             {"pkg", "<folder>"},
                                                             {"pkg/__init__.py", ""},
                                                             {"src", "<folder>"},
                                                             {"src/new", "<folder>"},
                                                             {"src/new/a.rs", "fn a() {}\n"}}));
  // New files get the usual permissions under the process umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(t.path("b.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST(WriterTest, CreatePlanWhoseSecondFileExistsRemovesTheFirstAndKeepsFolders) {
  TempProject t;
  t.write("src/b.rs", "theirs");
  const std::vector<PlanFile> plan = {create("src/new/a.rs", "a"), create("src/b.rs", "b")};
  expect_error(apply_plan_files(t.project(), plan, nullptr), kCannotCreate);
  EXPECT_EQ(snapshot(t), (std::map<std::string, std::string>{
                             {"src", "<folder>"}, {"src/b.rs", "theirs"}, {"src/new", "<folder>"}}));
}

TEST(WriterTest, ModifyPlanReplacesWholeFilesAndKeepsTheirPermissions) {
  TempProject t;
  t.write("src/lib.rs", "a much longer original content\n");
  t.write("run.sh.py", "#!/usr/bin/env python3\n");
  ASSERT_EQ(::chmod(t.path("src/lib.rs").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(t.path("run.sh.py").c_str(), 0755), 0);
  const std::vector<PlanFile> plan = {modify("src/lib.rs", "a much longer original content\n", "short\n"),
                                      modify("run.sh.py", "#!/usr/bin/env python3\n", "print('x')\n")};
  auto result = apply_plan_files(t.project(), plan, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(t.read("src/lib.rs"), "short\n");
  EXPECT_EQ(t.read("run.sh.py"), "print('x')\n");
  struct stat st {};
  ASSERT_EQ(::stat(t.path("src/lib.rs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(t.path("run.sh.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No temporary file is left behind.
  EXPECT_EQ(snapshot(t).size(), 3u);
}

// A POSIX ACL in its extended-attribute form: owner rw, the named user 4242 rw, group r, mask rw.
std::string acl_with_named_user() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, 0xFFFFFFFF},
                           {0x02, 6, 4242},
                           {0x04, 4, 0xFFFFFFFF},
                           {0x10, 6, 0xFFFFFFFF},
                           {0x20, 0, 0xFFFFFFFF}};
  std::string out(reinterpret_cast<const char*>(&version), sizeof version);
  out.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return out;
}

std::optional<std::string> xattr_of(const std::string& path, const char* name) {
  char buffer[512];
  const ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(WriterTest, ModifyKeepsOwnerGroupExtendedAttributesAndAcl) {
  TempProject t;
  t.write("a.rs", "old");
  const std::string path = t.path("a.rs");
  const std::string acl = acl_with_named_user();
  if (::setxattr(path.c_str(), "user.kovra.note", "kept", 4, 0) != 0 ||
      ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the temporary folder's file system has no extended attributes or ACLs";
  }
  // Another owner is only possible with CAP_CHOWN; without it the file's own owner must stay.
  const bool may_chown = ::chown(path.c_str(), 4321, 4322) == 0;
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto acl_before = xattr_of(path, "system.posix_acl_access");
  ASSERT_TRUE(acl_before);

  ASSERT_TRUE(secure_apply(t.project(), std::vector<PlanFile>{modify("a.rs", "old", "new")}, nullptr));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
  EXPECT_EQ(t.read("a.rs"), "new");
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (may_chown) {
    EXPECT_EQ(after.st_uid, 4321u);
  }
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(xattr_of(path, "user.kovra.note"), std::optional<std::string>("kept"));
  EXPECT_EQ(xattr_of(path, "system.posix_acl_access"), acl_before);
}

struct RefusalCase {
  std::string name;
  std::function<void(const TempProject&)> setup;
  std::vector<PlanFile> plan;
  std::string message;
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << (c.name); }

class WriterRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal leaves the project exactly as it was.
TEST_P(WriterRefusalTest, RefusesBeforeWritingAnything) {
  const auto& c = GetParam();
  TempProject t;
  c.setup(t);
  // What a killed writer left behind is part of the project as it was: a refusal keeps it too.
  t.write(std::string(kWriterTempPrefix) + kEndedWriter + "-0123456789abcdef0123456789abcdef.tmp",
          "left by a crash");
  const auto before = snapshot(t);
  expect_error(secure_apply(t.project(), c.plan, nullptr), c.message);
  EXPECT_EQ(snapshot(t), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterRefusalTest,
    ::testing::Values(
        RefusalCase{"StaleOriginal",
                    [](auto& t) { t.write("a.rs", "edited on disk"); },
                    {modify("a.rs", "what the diff showed", "new")},
                    kChangedSinceDiff},
        RefusalCase{"StaleSecondOriginal",
                    [](auto& t) {
                      t.write("a.rs", "a");
                      t.write("b.rs", "edited");
                    },
                    {modify("a.rs", "a", "A"), modify("b.rs", "b", "B")},
                    kChangedSinceDiff},
        RefusalCase{"HardLinkedTarget",
                    [](auto& t) {
                      t.write("a.rs", "a");
                      stdfs::create_hard_link(t.path("a.rs"), t.path("alias.rs"));
                    },
                    {modify("a.rs", "a", "A")},
                    kNotPlain},
        RefusalCase{"SymlinkTarget",
                    [](auto& t) {
                      t.write("real.rs", "a");
                      stdfs::create_symlink("real.rs", t.path("a.rs"));
                    },
                    {modify("a.rs", "a", "A")},
                    kNotPlain},
        RefusalCase{"FifoTarget",
                    [](auto& t) { ASSERT_EQ(::mkfifo(t.path("a.rs").c_str(), 0644), 0); },
                    {modify("a.rs", "", "A")},
                    kNotPlain},
        RefusalCase{"FolderTarget",
                    [](auto& t) { stdfs::create_directories(t.path("a.rs")); },
                    {modify("a.rs", "", "A")},
                    kNotPlain},
        RefusalCase{"MissingTarget", [](auto&) {}, {modify("a.rs", "a", "A")}, kCannotOpen},
        RefusalCase{"MissingFolderInModifyMode",
                    [](auto&) {},
                    {modify("src/a.rs", "a", "A")},
                    "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้"},
        RefusalCase{"SymlinkedFolder",
                    [](auto& t) {
                      stdfs::create_directories(t.outside() / "elsewhere");
                      stdfs::create_directory_symlink(t.outside() / "elsewhere", t.path("src"));
                    },
                    {create("src/a.rs", "A")},
                    "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
        RefusalCase{"FifoInPlaceOfAFolder",
                    [](auto& t) { ASSERT_EQ(::mkfifo(t.path("src").c_str(), 0644), 0); },
                    {create("src/a.rs", "A")},
                    "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
        RefusalCase{"CreateOverASymlink",
                    [](auto& t) { stdfs::create_symlink("/etc/hostname", t.path("a.rs")); },
                    {create("a.rs", "A")},
                    kCannotCreate},
        RefusalCase{"ParentComponent", [](auto&) {}, {create("../a.rs", "A")}, "Apply อยู่นอก Project Space"},
        RefusalCase{"AbsolutePath", [](auto&) {}, {create("/tmp/a.rs", "A")}, "Apply อยู่นอก Project Space"},
        RefusalCase{"NoFileName", [](auto&) {}, {create("src/", "A")}, "เส้นทาง Apply ไม่ถูกต้อง"}),
    [](const auto& info) { return info.param.name; });

TEST(WriterTest, OriginalsAreBoundedTogether) {
  const std::string exact(1'500'000, 'o');
  {
    TempProject t;
    t.write("big.md", exact);
    auto result = secure_apply(t.project(), std::vector<PlanFile>{modify("big.md", exact, "small")}, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(t.read("big.md"), "small");
  }
  {
    TempProject t;
    t.write("big.md", exact + "o");
    expect_error(
        secure_apply(t.project(), std::vector<PlanFile>{modify("big.md", exact + "o", "small")}, nullptr),
        kChangedSinceDiff);
    EXPECT_EQ(t.read("big.md"), exact + "o");
  }
  {
    TempProject t;
    const std::string a(750'000, 'a'), b(750'001, 'b');
    t.write("a.md", a);
    t.write("b.md", b);
    expect_error(secure_apply(t.project(),
                              std::vector<PlanFile>{modify("a.md", a, "A"), modify("b.md", b, "B")}, nullptr),
                 kChangedSinceDiff);
    EXPECT_EQ(t.read("a.md"), a);
    EXPECT_EQ(t.read("b.md"), b);
  }
}

TEST(WriterTest, ReplacedRootIsRefusedAndNeitherFolderIsWritten) {
  TempProject t;
  t.write("a.rs", "a");
  const ProjectRoot project = t.project();
  stdfs::rename(t.root(), t.outside() / "moved");
  stdfs::create_directory(t.root());
  t.write("a.rs", "a");
  expect_error(secure_apply(project, std::vector<PlanFile>{modify("a.rs", "a", "A")}, nullptr),
               "โฟลเดอร์โปรเจกต์ถูกแทนที่ กรุณาเปิดโปรเจกต์ใหม่");
  EXPECT_EQ(t.read("a.rs"), "a");
  EXPECT_EQ(TempProject::read_file(t.outside() / "moved" / "a.rs"), "a");
}

// A mount inside the project is never written through, whether the plan creates or modifies a file
// in it (a tmpfs here; on a user's machine a network or FUSE mount the root check would refuse).
TEST(WriterTest, MountPointInsideTheProjectIsRefusedAndNothingIsWritten) {
  TempProject t;
  stdfs::create_directories(t.path("data"));
  auto report = testing::with_tmpfs_mounted({t.path("data")}, [&t] {
    t.write("data/a.rs", "a");
    const auto message = [](const std::expected<std::vector<std::string>, WriteError>& result) {
      return result ? std::string("written") : result.error().message;
    };
    std::string out =
        message(secure_apply(t.project(), std::vector<PlanFile>{create("data/new.rs", "n")}, nullptr));
    out += "\n" +
           message(secure_apply(t.project(), std::vector<PlanFile>{modify("data/a.rs", "a", "A")}, nullptr));
    out += "\n" + t.read("data/a.rs") + (t.exists("data/new.rs") ? " new.rs" : "");
    return out;
  });
  if (!report) GTEST_SKIP() << "no mount namespace on this machine";
  const std::string link = "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์";
  EXPECT_EQ(*report, link + "\n" + link + "\na");
}

// Once the root is checked, the write stays in the checked folder even if the path is taken over.
TEST(WriterTest, RootSwappedDuringTheWriteDoesNotRedirectIt) {
  TempProject t;
  t.write("a.rs", "a");
  t.write("b.rs", "b");
  FaultSyscalls sys;
  sys.on(Op::kWrite, 1, [&] {
    stdfs::rename(t.root(), t.outside() / "moved");
    stdfs::create_directory(t.root());
  });
  auto result = secure_apply(
      t.project(), std::vector<PlanFile>{modify("a.rs", "a", "A"), modify("b.rs", "b", "B")}, nullptr, sys);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(snapshot(t).empty());
  EXPECT_EQ(TempProject::read_file(t.outside() / "moved" / "a.rs"), "A");
  EXPECT_EQ(TempProject::read_file(t.outside() / "moved" / "b.rs"), "B");
}

// A file the writing user may not open for writing is refused with its path and why: another user's
// file, or one read-only to its owner. The writer runs as an ordinary user (root may write anything),
// and nothing is written.
TEST(WriterTest, AFileThatMayNotBeWrittenIsRefusedSayingWhichAndWhy) {
  constexpr uid_t kWriter = 65534;  // the child's user when the tests run as root
  constexpr uid_t kStranger = 4321;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool needs_root;
    uid_t owner;  // of the target (the writer's own when the tests do not run as root)
    mode_t mode;
    std::string why;
  };
  const std::string other = "ไฟล์เดิมไม่พร้อมเขียน กรุณาตรวจ Project Space · src/app.py เป็นของผู้ใช้อื่น (" +
                            platform::folders::account_name(kStranger).value_or(std::to_string(kStranger)) +
                            ") และผู้ใช้นี้ไม่มีสิทธิ์เขียน · ให้เจ้าของไฟล์เปลี่ยนสิทธิ์หรือเจ้าของไฟล์นี้ แล้วลองอีกครั้ง";
  const Case cases[] = {
      {"read-only to its owner", false, kWriter, 0444,
       "ไฟล์เดิมไม่พร้อมเขียน กรุณาตรวจ Project Space · src/app.py เป็นไฟล์อ่านอย่างเดียว (สิทธิ์ r--r--r--)"
       " · เพิ่มสิทธิ์เขียนให้ไฟล์นี้ (chmod u+w) แล้วลองอีกครั้ง"},
      {"read-only to its owner, readable by the group only", false, kWriter, 0540,
       "ไฟล์เดิมไม่พร้อมเขียน กรุณาตรวจ Project Space · src/app.py เป็นไฟล์อ่านอย่างเดียว (สิทธิ์ r-xr-----)"
       " · เพิ่มสิทธิ์เขียนให้ไฟล์นี้ (chmod u+w) แล้วลองอีกครั้ง"},
      {"another user's", true, kStranger, 0644, other},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    // The writing child may be another user, who must reach the project.
    TempProject t(TempProject::Reach::kOtherUsers);
    t.write("src/app.py", "print(1)\n");
    t.write("src/lib.py", "x = 1\n");
    const stdfs::path config = t.outside() / "config";
    stdfs::create_directory(config);
    if (root) {
      for (const auto& entry : stdfs::recursive_directory_iterator(t.outside()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kWriter, kWriter), 0) << entry.path();
      ASSERT_EQ(::lchown(t.outside().c_str(), kWriter, kWriter), 0);
      ASSERT_EQ(::lchown(t.path("src/app.py").c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(::chmod(t.path("src/app.py").c_str(), c.mode), 0);
    const ProjectRoot project = t.project();
    const std::string reported = testing::as_ordinary_user([&] {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      auto written = secure_apply(project,
                                  std::vector<PlanFile>{modify("src/lib.py", "x = 1\n", "x = 2\n"),
                                                        modify("src/app.py", "print(1)\n", "print(2)\n")},
                                  nullptr);
      return written ? std::string("written") : written.error().message;
    });
    EXPECT_EQ(reported, c.why);
    EXPECT_EQ(t.read("src/app.py"), "print(1)\n");
    EXPECT_EQ(t.read("src/lib.py"), "x = 1\n");
  }
}

// Another program changing a target after it was checked: its change is neither lost nor overwritten.
TEST(WriterTest, TargetChangedAfterTheCheckIsNotOverwritten) {
  TempProject t;
  t.write("a.rs", "a");
  t.write("b.rs", "b");
  FaultSyscalls sys;
  sys.on(Op::kWrite, 2, [&] { t.write("b.rs", "their edit"); });
  expect_error(
      secure_apply(t.project(), std::vector<PlanFile>{modify("a.rs", "a", "A"), modify("b.rs", "b", "B")},
                   nullptr, sys),
      kCannotOpen);
  EXPECT_EQ(t.read("a.rs"), "a");
  EXPECT_EQ(t.read("b.rs"), "their edit");
  EXPECT_EQ(snapshot(t).size(), 2u);
}

struct CancelCase {
  std::string name;
  bool create_mode;
  Op op;  // the token fires at the first call of this operation
  int at;
  std::string message;
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << (c.name); }

class WriterCancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(WriterCancelTest, EveryCancelPointLeavesTheProjectAsItWas) {
  const auto& c = GetParam();
  TempProject t;
  std::vector<PlanFile> plan;
  for (const char* name : {"one.rs", "two.rs", "three.rs"}) {
    const std::string path = std::string(c.create_mode ? "new/" : "") + name;
    if (!c.create_mode) t.write(path, std::string("old ") + name);
    plan.push_back(c.create_mode ? create(path, std::string("new ") + name)
                                 : modify(path, std::string("old ") + name, std::string("new ") + name));
  }
  const auto before = snapshot(t);
  core::CancellationToken token;
  FaultSyscalls sys;
  if (c.at == 0) {
    token.cancel();
  } else {
    sys.on(c.op, c.at, [&] { token.cancel(); });
  }
  expect_error(secure_apply(t.project(), plan, &token, sys), c.message);
  auto after = snapshot(t);
  // Folders made by create mode stay; nothing else differs.
  if (c.create_mode && after.contains("new")) after.erase("new");
  EXPECT_EQ(after, before);
  // Without a token the same write goes through: the editor's save has no cancellation point.
  if (c.at != 0) {
    FaultSyscalls plain;
    plain.on(c.op, c.at, [&] { token.cancel(); });
    ASSERT_TRUE(secure_apply(t.project(), plan, nullptr, plain).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterCancelTest,
    ::testing::Values(
        CancelCase{"BeforeAnything", false, Op::kWrite, 0, kCancelledBefore},
        CancelCase{"DuringTheFolderPass", true, Op::kMkdir, 1, kCancelledBefore},
        CancelCase{"WhileReadingTheFirstOriginal", false, Op::kReadOriginal, 1, kCancelledBefore},
        CancelCase{"WhileWritingTheFirstFile", false, Op::kWrite, 1, kCancelledAfter},
        CancelCase{"WhileCreatingTheSecondFile", true, Op::kWrite, 2, kCancelledAfter},
        CancelCase{"WhileVerifyingTheLastFile", false, Op::kVerifyRead, 3, kCancelledAfter},
        CancelCase{"WhileVerifyingTheLastCreatedFile", true, Op::kVerifyRead, 3, kCancelledAfter}),
    [](const auto& info) { return info.param.name; });

struct FaultCase {
  std::string name;
  bool create_mode;
  Op op;
  int at;
  std::string message;
  // Rollback's own calls of these kinds fail too.
  std::vector<Op> rollback_fails;
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << (c.name); }

class WriterFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WriterFaultTest, FailureIsRolledBackOrReportedAsNeedingRecovery) {
  const auto& c = GetParam();
  TempProject t;
  std::vector<PlanFile> plan;
  std::map<std::string, std::string> planned;
  for (int i = 1; i <= 4; ++i) {
    const std::string path = "src/f" + std::to_string(i) + ".ts";
    const std::string old_content = "old " + std::to_string(i);
    const std::string new_content = "export const v = " + std::to_string(i) + ";\n";
    if (!c.create_mode) t.write(path, old_content);
    if (c.create_mode) stdfs::create_directories(t.path("src"));
    plan.push_back(c.create_mode ? create(path, new_content) : modify(path, old_content, new_content));
    planned[path] = new_content;
  }
  const auto before = snapshot(t);
  FaultSyscalls sys;
  sys.fail(c.op, c.at);
  for (Op op : c.rollback_fails) sys.fail(op, op == c.op ? c.at + 1 : 1, 1000);

  auto result = secure_apply(t.project(), plan, nullptr, sys);
  if (c.rollback_fails.empty()) {
    expect_error(result, c.message);
    EXPECT_EQ(snapshot(t), before);
  } else {
    expect_error(result, kRecovery, false);
    // Whatever could not be restored is still whole: each file holds its original or its planned bytes.
    for (const auto& [path, content] : snapshot(t)) {
      // A temporary file whose removal failed too stays hidden from the project listing.
      if (content == "<folder>" || is_writer_temp_name(stdfs::path(path).filename().string())) continue;
      const bool is_planned = planned.contains(path) && planned.at(path) == content;
      const bool is_original = before.contains(path) && before.at(path) == content;
      EXPECT_TRUE(is_planned || is_original) << path;
    }
    // When only the folder flushes fail, the files are back but cannot be confirmed on disk: the user
    // is still told to check them. Otherwise some file really kept its new content.
    if (c.op != Op::kFlushFolder) {
      EXPECT_NE(snapshot(t), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterFaultTest,
    ::testing::Values(
        FaultCase{"ThirdWrite", false, Op::kWrite, 3, "เขียนไฟล์ไม่สำเร็จ", {}},
        FaultCase{"SecondFlush", false, Op::kFlushFile, 2, "ยืนยันการเขียนลง disk ไม่สำเร็จ", {}},
        FaultCase{"FourthReadBack", false, Op::kVerifyRead, 4, "ตรวจผลเขียนไม่ได้", {}},
        FaultCase{"SecondRename", false, Op::kRename, 2, "เขียนไฟล์ไม่สำเร็จ", {}},
        FaultCase{"TempFileCannotBeMade", false, Op::kCreateTemp, 3, "เขียนไฟล์ไม่สำเร็จ", {}},
        FaultCase{"OriginalUnreadable", false, Op::kReadOriginal, 2, "อ่านต้นฉบับสำหรับ rollback ไม่ได้", {}},
        FaultCase{"FolderFlushAfterTheRenames", false, Op::kFlushFolder, 1, "ยืนยันการเขียนลง disk ไม่สำเร็จ", {}},
        FaultCase{"CreatedThirdWrite", true, Op::kWrite, 3, "เขียนไฟล์ไม่สำเร็จ", {}},
        FaultCase{"CreatedFourthRename", true, Op::kRename, 4, "เขียนไฟล์ไม่สำเร็จ", {}},
        // Rollback fails as well: the user must check the files.
        FaultCase{"ThirdWriteAndRollbackWrites", false, Op::kWrite, 3, "", {Op::kWrite}},
        FaultCase{"ThirdRenameAndRollbackRenames", false, Op::kRename, 3, "", {Op::kRename}},
        FaultCase{"FolderFlushesFailThroughout", false, Op::kFlushFolder, 1, "", {Op::kFlushFolder}},
        FaultCase{"CreatedThirdWriteAndUnlink", true, Op::kWrite, 3, "", {Op::kUnlink}}),
    [](const auto& info) { return info.param.name; });

TEST(WriterTest, MismatchOnTheThirdOfFourRestoresTheFirstTwoAndLeavesTheRestUntouched) {
  TempProject t;
  std::vector<PlanFile> plan;
  for (int i = 1; i <= 4; ++i) {
    const std::string path = "f" + std::to_string(i) + ".md";
    t.write(path, "old " + std::to_string(i));
    plan.push_back(modify(path, "old " + std::to_string(i), "new " + std::to_string(i)));
  }
  const auto before = snapshot(t);
  const auto untouched_third = inode_of(t, "f3.md");
  const auto untouched_fourth = inode_of(t, "f4.md");
  FaultSyscalls sys;
  sys.corrupt_verify_read(3);
  expect_error(secure_apply(t.project(), plan, nullptr, sys), "ผลเขียนไม่ตรงกับแผน");
  EXPECT_EQ(snapshot(t), before);
  EXPECT_EQ(inode_of(t, "f3.md"), untouched_third);
  EXPECT_EQ(inode_of(t, "f4.md"), untouched_fourth);
}

// Another window's write holds the project's lock: a write waits for its turn and then finds the file
// as the other write left it; a cancel ends the wait with nothing written.
TEST(WriterTest, AWriteWaitsWhileAnotherHoldsTheProjectAndACancelEndsTheWait) {
  TempProject t;
  t.write("a.rs", "old");
  const platform::fs::UniqueFd root(::open(t.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  {
    auto other = lock_project_for_writing(root.get(), std::chrono::milliseconds(0), nullptr);
    ASSERT_TRUE(other.has_value());
    core::CancellationToken token;
    std::thread writer([&] {
      expect_error(secure_apply(t.project(), std::vector<PlanFile>{modify("a.rs", "old", "new")}, &token),
                   kCancelledBefore);
    });
    // The write cannot have its turn while the lock is held; it ends only through the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
    writer.join();
    EXPECT_EQ(t.read("a.rs"), "old");
  }
  auto other = lock_project_for_writing(root.get(), std::chrono::milliseconds(0), nullptr);
  ASSERT_TRUE(other.has_value());
  std::thread writer([&] {
    expect_error(secure_apply(t.project(), std::vector<PlanFile>{modify("a.rs", "old", "new")}, nullptr),
                 kChangedSinceDiff);
  });
  // The other window's own write lands while it holds the lock; the waiting write then finds the file
  // changed since its diff and writes nothing.
  t.write("a.rs", "theirs");
  other->release();
  writer.join();
  EXPECT_EQ(t.read("a.rs"), "theirs");
}

// Any local user who may read the project can lock the project folder itself, as one did with
// flock(1) while the owner applied a plan. That lock is not the application's: the write goes ahead at
// once. The lock the write did hold is a file in this user's private lock folder, gone again after it.
TEST(WriterTest, ALockAnotherUserHoldsOnTheProjectFolderHoldsNoWriteUp) {
  TempProject t(TempProject::Reach::kOtherUsers);
  t.write("a.rs", "old");
  const test::ScopedEnv config("XDG_CONFIG_HOME", (t.outside() / "config").string());
  // The other user reaches the project folder, as on a machine where projects are readable by all.
  stdfs::permissions(t.outside(), stdfs::perms::others_exec | stdfs::perms::group_exec,
                     stdfs::perm_options::add);
  const testing::LockHeldByOrdinaryUser other(t.root());
  ASSERT_TRUE(other.holds());
  auto written = secure_apply(t.project(), std::vector<PlanFile>{modify("a.rs", "old", "new")}, nullptr);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(t.read("a.rs"), "new");
  auto locks = platform::folders::private_lock_folder();
  ASSERT_TRUE(locks.has_value());
  EXPECT_TRUE(stdfs::is_empty(*locks));
}

TEST(WriterTest, ImportGoesOnlyIntoAnEmptyFolder) {
  const std::vector<PlanFile> plan = {create("README.md", ""), create("src/main.py", "print(1)\n")};
  {
    TempProject t;
    auto result = write_import_files(t.project(), plan, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(t.read("src/main.py"), "print(1)\n");
    EXPECT_EQ(t.read("README.md"), "");
  }
  {
    TempProject t;
    t.write(".hidden", "");
    expect_error(write_import_files(t.project(), plan, nullptr), "นำเข้าต้นร่างได้เฉพาะโฟลเดอร์ว่าง");
    EXPECT_FALSE(t.exists("README.md"));
  }
  {
    TempProject t;
    expect_error(write_import_files(t.project(), std::vector<PlanFile>{modify("a.md", "x", "y")}, nullptr),
                 "ต้นร่างนำเข้าได้เฉพาะไฟล์ใหม่");
  }
  {
    TempProject t;
    ProjectRoot project = t.project();
    stdfs::remove(t.root());
    expect_error(write_import_files(project, plan, nullptr), "ตรวจโฟลเดอร์นำเข้าไม่ได้");
  }
}

TEST(WriterTest, ApplyChecksThePlanBeforeTouchingTheDisk) {
  TempProject t;
  t.write("a.rs", "a");
  PlanFile wrong_hash = modify("a.rs", "a", "A");
  wrong_hash.content_hash = core::sha256_label("something else");
  expect_error(apply_plan_files(t.project(), std::vector<PlanFile>{wrong_hash}, nullptr),
               "เส้นทาง/hash/ประเภทแผน Apply ไม่ถูกต้อง");
  EXPECT_EQ(t.read("a.rs"), "a");
}

TEST(WriterTest, AFolderThatRefusesNewFilesHasItsWritableFilesWrittenInPlace) {
  struct Case {
    std::string name;
    bool create_mode;
    std::function<void(FaultSyscalls&, const TempProject&)> more_faults;
    std::string message;  // empty: the write succeeds
  };
  const Case cases[] = {
      {"both files written in place", false, nullptr, ""},
      {"the second write fails and the first is restored in place", false,
       [](FaultSyscalls& sys, const TempProject&) { sys.fail(Op::kWrite, 2); }, "เขียนไฟล์ไม่สำเร็จ"},
      {"a file changed after its check is not overwritten", false,
       [](FaultSyscalls& sys, const TempProject& t) {
         sys.on(Op::kCreateTemp, 1, [&t] { t.write("src/a.rs", "changed by another program"); });
       },
       kCannotOpen},
      {"a new file still needs the folder", true, nullptr, "เขียนไฟล์ไม่สำเร็จ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject t;
    std::vector<PlanFile> plan;
    if (c.create_mode) {
      stdfs::create_directories(t.path("src"));
      plan = {create("src/a.rs", "fn a() {}\n")};
    } else {
      t.write("src/a.rs", "a much longer original\n");
      t.write("src/b.rs", "b\n");
      plan = {modify("src/a.rs", "a much longer original\n", "A\n"), modify("src/b.rs", "b\n", "B\n")};
    }
    const auto inode_a = c.create_mode ? 0 : inode_of(t, "src/a.rs");
    FaultSyscalls sys;
    if (c.more_faults) c.more_faults(sys, t);
    // The folder refuses every temporary file, as a folder the user may not write to does.
    sys.fail(Op::kCreateTemp, 1, 1000, EACCES);
    const auto before = snapshot(t);
    auto result = secure_apply(t.project(), plan, nullptr, sys);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(t.read("src/a.rs"), "A\n");
      EXPECT_EQ(t.read("src/b.rs"), "B\n");
      EXPECT_EQ(inode_of(t, "src/a.rs"), inode_a) << "written in place, not replaced";
      EXPECT_EQ(snapshot(t).size(), before.size());
      continue;
    }
    expect_error(result, c.message);
    if (c.name.starts_with("a file changed")) {
      EXPECT_EQ(t.read("src/a.rs"), "changed by another program");
      EXPECT_EQ(t.read("src/b.rs"), "b\n");
    } else {
      EXPECT_EQ(snapshot(t), before);
    }
    if (!c.create_mode) {
      EXPECT_EQ(inode_of(t, "src/a.rs"), inode_a);
    }
  }
}

// FUSE file systems and NFS do not know RENAME_NOREPLACE: a create plan is still written there, and
// still never replaces a file that took one of its names after the check. The folder made for the
// files stays, as after every failed apply.
TEST(WriterTest, CreatePlanOnAFileSystemWithoutTheNoReplaceFlag) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::function<void(FaultSyscalls&, const TempProject&)> faults;
    std::optional<std::string> message;  // absent: written
    Tree left;
  };
  const Case cases[] = {
      {"written", [](FaultSyscalls&, const TempProject&) {}, std::nullopt,
       Tree{{"README.md", "hi"}, {"src", "<folder>"}, {"src/a.rs", "a"}, {"src/b.rs", "b"}}},
      {"a name taken just before its move",
       [](FaultSyscalls& sys, const TempProject& t) {
         sys.on(Op::kRename, 2, [&t] { t.write("src/b.rs", "theirs"); });
       },
       kCannotCreate, Tree{{"README.md", "hi"}, {"src", "<folder>"}, {"src/b.rs", "theirs"}}},
      {"no hard links either",
       [](FaultSyscalls& sys, const TempProject&) { sys.fail(Op::kLink, 1, 1000, EPERM); }, "เขียนไฟล์ไม่สำเร็จ",
       Tree{{"README.md", "hi"}, {"src", "<folder>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempProject t;
    t.write("README.md", "hi");
    FaultSyscalls sys;
    sys.no_replace_flag_unknown = true;
    c.faults(sys, t);
    const std::vector<PlanFile> plan = {create("src/a.rs", "a"), create("src/b.rs", "b")};
    auto result = secure_apply(t.project(), plan, nullptr, sys);
    if (c.message) {
      expect_error(result, *c.message);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
    EXPECT_EQ(snapshot(t), c.left);
  }
}

TEST(WriterTest, LeftoverTemporaryFilesAreRemovedByTheNextWriteInTheirFolder) {
  TempProject t;
  t.write("src/a.rs", "a");
  const auto temp_of = [](const std::string& owner, const char* hex) {
    return std::string(kWriterTempPrefix) + owner + "-" + hex + std::string(kWriterTempSuffix);
  };
  const std::string leftover = "src/" + temp_of(kEndedWriter, "0123456789abcdef0123456789abcdef");
  t.write(leftover, "half written");
  // The temporary file of a writer that is still at work (here: this very process) is in use.
  const std::string in_use =
      "src/" + temp_of(platform::process::own_process_tag(), "00112233445566778899aabbccddeeff");
  t.write(in_use, "being written");
  t.write("src/.kovra-write-notes.tmp", "not ours");
  const std::string elsewhere = temp_of(kEndedWriter, "0123456789abcdef0123456789abcdef");
  t.write(elsewhere, "another folder");
  // A second name for a user's file is never one of the writer's temporary files.
  const std::string linked = "src/" + temp_of(kEndedWriter, "fedcba9876543210fedcba9876543210");
  t.write("src/keep.rs", "user data");
  ASSERT_EQ(::link(t.path("src/keep.rs").c_str(), t.path(linked).c_str()), 0);
  ASSERT_TRUE(
      secure_apply(t.project(), std::vector<PlanFile>{modify("src/a.rs", "a", "A")}, nullptr).has_value());
  EXPECT_FALSE(t.exists(leftover));
  EXPECT_EQ(t.read(in_use), "being written");
  EXPECT_TRUE(t.exists("src/.kovra-write-notes.tmp"));
  EXPECT_TRUE(t.exists(elsewhere));
  EXPECT_TRUE(t.exists(linked));
  EXPECT_EQ(t.read("src/a.rs"), "A");
}

}  // namespace
}  // namespace kovra::runtime
