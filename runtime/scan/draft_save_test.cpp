/*
 * Runs save_draft on real files in temporary projects. Each test writes its files, opens the
 * project, passes a hash for what the editor loaded, and checks both the result and the bytes left
 * on disk. Between them the tests reach the checks on the request, the hash comparison, the
 * restoring of byte-order mark and line breaks, and the size limit after that restoring. A refused
 * save must leave the file's bytes as they were.
 */
#include "runtime/scan/draft_save.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/hash.hpp"
#include "runtime/files/testdata/ordinary_user.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::runtime {
namespace {

using testing::as_ordinary_user;
using testing::TempProject;

// Copies of the messages in draft_save.cpp, whose unnamed namespace keeps them out of reach here;
// rewording one there means changing it here too.
constexpr std::string_view kRefused = "Save อยู่นอกขอบเขตหรือเนื้อหาไม่ถูกต้อง";
constexpr std::string_view kConflict = "SAVE_CONFLICT: ไฟล์บน disk เปลี่ยน ร่างถูกเก็บไว้ กรุณาตรวจ Diff ก่อนบันทึก";

// Throws because ASSERT_* needs a function returning void; GoogleTest reports the exception as a
// failure of the running test.
ProjectSpace open(const TempProject& temp) {
  auto project = open_project_root(temp.root().string());
  if (!project) throw std::runtime_error(project.error());
  return *project;
}

TEST(DraftSave, KeepsByteOrderMarkAndCrlf) {
  struct Case {
    std::string name;
    std::string on_disk;
    std::string edited;
    std::string written;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // What is on disk decides the line breaks, not the edit. With "a\r\n" on disk, the edit
  // "a\r\nb\nc" gains a CR only before its lone LF. One lone LF on disk makes all_breaks_are_crlf
  // false, so "a\nb\n" is written as it is, and an LF file likewise keeps a CRLF the edit brings
  // in.
  const Case cases[] = {
      {"crlf file, lf edit", "a\r\nb\r\n", "a\nb\nc\n", "a\r\nb\r\nc\r\n"},
      {"crlf file, crlf edit", "a\r\nb\r\n", "a\r\nx\r\n", "a\r\nx\r\n"},
      {"crlf file, mixed edit", "a\r\n", "a\r\nb\nc", "a\r\nb\r\nc"},
      {"one lone lf among crlf", "a\r\nb\nc\r\n", "a\nb\n", "a\nb\n"},
      {"lf file", "a\nb\n", "a\r\nb\n", "a\r\nb\n"},
      {"no breaks", "abc", "a\nb", "a\nb"},
      {"bom dropped by the editor", bom + "x\n", "y\n", bom + "y\n"},
      {"bom kept by the editor", bom + "x\n", bom + "y\n", bom + "y\n"},
      {"no bom", "x\n", "y\n", "y\n"},
      {"bom and crlf", bom + "a\r\n", "b\n", bom + "b\r\n"},
  };
  for (const Case& c : cases) {
    TempProject temp;
    temp.write("src/a.ts", c.on_disk);
    const ProjectSpace project = open(temp);
    auto saved = save_draft(project, project.id, "src/a.ts", core::sha256_label(c.on_disk), c.edited);
    ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error().message;
    EXPECT_EQ(saved->path, "src/a.ts");
    EXPECT_EQ(saved->content, c.written) << c.name;
    // The hash must be that of the adjusted bytes, since the next save has to pass it as
    // expected_hash.
    EXPECT_EQ(saved->content_hash, core::sha256_label(c.written)) << c.name;
    EXPECT_EQ(temp.read("src/a.ts"), c.written) << c.name;
  }
}

TEST(DraftSave, RefusalsBeforeAnyRead) {
  TempProject temp;
  for (const char* path : {"config.yaml", "Cargo.lock", "README", "build.rs", "src/a.ts"})
    temp.write(path, "x");
  const ProjectSpace project = open(temp);
  const std::string hash = core::sha256_label("x");
  struct Case {
    std::string id;
    std::string path;
    std::string content;
  };
  // Each case passes the true hash of "x", so none can be refused as a conflict. The text with a
  // NUL gives its length, 3, because a string built from the bare literal would end at "a".
  const Case cases[] = {
      {"project-elsewhere", "src/a.ts", "y"},
      {project.id, "config.yaml", "y"},
      {project.id, "Cargo.lock", "y"},
      {project.id, "README", "y"},
      {project.id, "build.rs", "y"},
      {project.id, "src/a.ts", std::string("a\0b", 3)},
      {project.id, "src/a.ts", std::string(kDraftMaxBytes + 1, 'a')},
  };
  for (const Case& c : cases) {
    auto saved = save_draft(project, c.id, c.path, hash, c.content);
    ASSERT_FALSE(saved.has_value()) << c.path;
    EXPECT_EQ(saved.error().message, kRefused) << c.path;
    EXPECT_TRUE(saved.error().rolled_back);
    EXPECT_FALSE(saved.error().recovery_required);
    EXPECT_EQ(temp.read(c.path), "x");
  }
  // The files the rule refuses are still listed and previewable.
  EXPECT_TRUE(preview_file(project, project.id, "config.yaml").has_value());
  // Exactly the limit passes the first step.
  EXPECT_TRUE(
      save_draft(project, project.id, "src/a.ts", hash, std::string(kDraftMaxBytes, 'a')).has_value());
}

TEST(DraftSave, ConflictsWriteNothing) {
  TempProject temp;
  temp.write("a.py", "x = 1\n");
  const ProjectSpace project = open(temp);
  const std::string loaded = core::sha256_label("x = 1\n");
  // The hashes are compared as whole strings, so the label without its first seven characters
  // conflicts even though the file is unchanged.
  const std::string bare = loaded.substr(7);
  for (const std::string& expected : {bare, core::sha256_label("other")}) {
    auto saved = save_draft(project, project.id, "a.py", expected, "x = 2\n");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, kConflict);
  }
  temp.write("a.py", "x = 3\n");  // changed on disk after the editor loaded it
  auto saved = save_draft(project, project.id, "a.py", loaded, "x = 2\n");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, kConflict);
  // The other program's bytes survive, neither overwritten by the draft nor put back to what the
  // editor loaded.
  EXPECT_EQ(temp.read("a.py"), "x = 3\n");
  // A file that does not exist gives the preview's message.
  auto missing = save_draft(project, project.id, "b.py", loaded, "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Evidence อ่าน/ล็อกไม่ได้");
}

TEST(DraftSave, AWritableFileInAFolderTheUserMayNotWriteToIsSaved) {
  TempProject temp(TempProject::Reach::kOtherUsers);
  temp.write("notes.md", "first\n");
  const ProjectSpace project = open(temp);
  const std::filesystem::path file = temp.path("notes.md");
  // The file belongs to the user; the project folder (like a shared or system folder) does not.
  ASSERT_EQ(::chmod(temp.outside().c_str(), 0755), 0);
  // Root is not held back by permission bits, so a run as root hands the file to uid 65534 to make
  // the folder's mode matter.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Without write permission on the folder, no temporary file can be created in it or renamed over
  // the target. This comes after the setup, which has to create notes.md there.
  ASSERT_EQ(::chmod(temp.root().c_str(), 0555), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // The project's write lock lives in the writing user's own configuration folder.
  const std::filesystem::path config = temp.outside() / "config";
  std::filesystem::create_directory(config);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  }

  const std::string reported = as_ordinary_user([&] {
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The outcome comes back as text, so a failed save shows its message in the comparison below.
    auto saved = save_draft(project, project.id, "notes.md", core::sha256_label("first\n"), "second\n");
    return saved ? "saved " + saved->content_hash : saved.error().message;
  });
  ::chmod(temp.root().c_str(), 0755);
  EXPECT_EQ(reported, "saved " + core::sha256_label("second\n"));
  EXPECT_EQ(temp.read("notes.md"), "second\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode shows that the bytes went into the existing file, not into a new one put in its
  // place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.root()), {}), 1)
      << "no file was left behind";
}

TEST(DraftSave, SizesOverTheSaveLimitAreRefusedForTheirSizeAndKeepTheFile) {
  struct Case {
    std::string name;
    std::string on_disk;
    std::string edited;
    bool saved;
  };
  // 750,000 lines of "x": 1,500,000 bytes with LF breaks, 2,250,000 with CRLF.
  std::string lf_lines;
  for (int i = 0; i < 750'000; ++i) lf_lines += "x\n";
  const std::string bom = "\xEF\xBB\xBF";
  // The limit itself is allowed. The mark takes 3 bytes, so 1,500,000 - 3 + 3 is saved while
  // 1,500,000 + 3 is refused. The LF text also passes the first size check at exactly 1,500,000
  // bytes and fails only after conversion. The file of 1,600,000 bytes is refused despite its
  // matching hash and short edit.
  const Case cases[] = {
      {"lf text into a crlf file, past the limit once converted", "a\r\n", lf_lines, false},
      {"text at the limit, a byte-order mark added", bom + "a", std::string(kDraftMaxBytes, 'a'), false},
      {"text one byte under the limit, a byte-order mark added", bom + "a",
       std::string(kDraftMaxBytes - 3, 'a'), true},
      {"a file between the save and the preview limit", std::string(1'600'000, 'a'), "short", false},
      {"a file exactly at the save limit", std::string(kDraftMaxBytes, 'a'), "short", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject temp;
    temp.write("notes.md", c.on_disk);
    const ProjectSpace project = open(temp);
    auto saved = save_draft(project, project.id, "notes.md", core::sha256_label(c.on_disk), c.edited);
    if (c.saved) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      // Compared with the returned content, not the edited text, because one of the saved cases
      // gains a byte-order mark.
      EXPECT_EQ(temp.read("notes.md"), saved->content);
      continue;
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, kRefused);
    EXPECT_TRUE(saved.error().rolled_back);
    EXPECT_EQ(temp.read("notes.md"), c.on_disk);
  }
}

}  // namespace
}  // namespace kovra::runtime
