/*
 * Runs the import against a real temporary folder, with a system-call double that fails or
 * interrupts chosen renames and unlinks. The fixture starts each test with an empty target and no
 * open project. The tests follow the import from success through a completed rollback and a
 * rollback that fails to the refusals made before writing, and look at the folder as well as the
 * returned error.
 */
#include "app/imports/import_write.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/projects/projects.hpp"
#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/fault_syscalls.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using runtime::testing::FaultSyscalls;
using runtime::testing::Op;
using runtime::testing::TempProject;

runtime::PlanFile new_file(std::string path, std::string content) {
  // Hashed before `content` is moved from on the next line.
  std::string hash = core::sha256_label(content);
  return {std::move(path), std::move(content), std::move(hash), std::nullopt};
}

class ImportWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = *runtime::open_project_root(folder_.root().string());
    **projects_.space.lock() = std::nullopt;
  }
  std::vector<runtime::PlanFile> plan() const {
    // One file at the root, one a folder deep and one two folders deep, so that a rollback has
    // folders as well as files to remove.
    return {new_file("a.py", "x = 1\n"), new_file("pkg/b.py", "y = 2\n"), new_file("docs/deep/c.md", "ค")};
  }
  bool target_empty() const { return std::filesystem::is_empty(folder_.root()); }

  TempProject folder_;
  runtime::ProjectSpace target_;
  Projects projects_;
  core::CancellationToken cancel_;
};

TEST_F(ImportWrite, WritesThePlanAndOpensTheTarget) {
  // `std::nullopt` as the expected project matches the slot that SetUp cleared.
  auto written = write_raw_import(projects_, target_, plan(), std::nullopt, cancel_);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(written->files, (std::vector<std::string>{"a.py", "pkg/b.py", "docs/deep/c.md"}));
  EXPECT_EQ(folder_.read("docs/deep/c.md"), "ค");
  EXPECT_EQ((**projects_.space.lock())->id, target_.id);
  EXPECT_EQ(written->summary.id, target_.id);
}

TEST_F(ImportWrite, AWriteFailingAtTheNthFileIsRolledBackAndTheFolderIsEmptyAgain) {
  // The three rounds share one target, so a round that left a file behind would make the next one
  // fail on the emptiness check instead of the rename.
  for (int nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    FaultSyscalls sys;
    sys.fail(Op::kRename, nth);
    auto written = write_raw_import(projects_, target_, plan(), std::nullopt, cancel_, sys);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, kRawImportWriteFailed);
    EXPECT_EQ(written.error().outcome, "rolled_back");
    EXPECT_EQ(written.error().body, (core::Json{{"recovery_required", false}, {"rollback_completed", true}}));
    EXPECT_TRUE(target_empty());
    EXPECT_FALSE((**projects_.space.lock()).has_value());
  }
  // Once empty again, the same import goes through.
  EXPECT_TRUE(write_raw_import(projects_, target_, plan(), std::nullopt, cancel_).has_value());
}

TEST_F(ImportWrite, ARolledBackImportTakesAwayOnlyTheFoldersItMade) {
  // While the import writes, another program makes folders in the target: an empty one beside the
  // import's, and one inside a folder the import made.
  FaultSyscalls sys;
  // Runs at the second rename, that of pkg/b.py, when "pkg" already exists; `create_directory`
  // makes no parents, so "pkg/theirs" could not be made earlier.
  sys.on(Op::kRename, 2, [this] {
    std::filesystem::create_directory(folder_.path("mine"));
    std::filesystem::create_directory(folder_.path("pkg/theirs"));
  });
  // The failure comes one rename after the other program's folders appear, so the rollback meets
  // them.
  sys.fail(Op::kRename, 3);
  auto written = write_raw_import(projects_, target_, plan(), std::nullopt, cancel_, sys);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().outcome, "rolled_back");
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.root())) {
    left.insert(std::filesystem::relative(entry.path(), folder_.root()).string());
  }
  // "pkg" holds the other program's folder, so it stays; "docs" and "docs/deep" were the import's.
  EXPECT_EQ(left, (std::set<std::string>{"mine", "pkg", "pkg/theirs"}));
}

TEST_F(ImportWrite, ARollbackThatCannotRemoveAFileAsksForRecovery) {
  FaultSyscalls sys;
  sys.fail(Op::kRename, 3);
  // The failed rename starts the rollback, and the failing unlinks then keep it from removing what
  // was already written.
  sys.fail(Op::kUnlink, 1, 10);
  auto written = write_raw_import(projects_, target_, plan(), std::nullopt, cancel_, sys);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().outcome, "recovery_required");
  EXPECT_EQ(written.error().body, (core::Json{{"recovery_required", true}, {"rollback_completed", false}}));
}

TEST_F(ImportWrite, RefusesAnotherOpenProjectOrAFolderNoLongerEmptyBeforeWriting) {
  TempProject other;
  **projects_.space.lock() = *runtime::open_project_root(other.root().string());
  // A project is open but none is expected, which counts as a change just as a different id would.
  auto changed = write_raw_import(projects_, target_, plan(), std::nullopt, cancel_);
  EXPECT_EQ(changed.error().message, kImportProjectChanged);
  EXPECT_TRUE(target_empty());

  folder_.write(".keep", "");
  // The id now matches, so the call gets past the project check and is refused for the hidden
  // file, even though that file has no content.
  const std::string open_id = (**projects_.space.lock())->id;
  auto filled = write_raw_import(projects_, target_, plan(), open_id, cancel_);
  EXPECT_EQ(filled.error().message, kImportFolderNoLongerEmpty);
  EXPECT_EQ(filled.error().code, "INVALID_INPUT");
  EXPECT_EQ(std::filesystem::directory_iterator(folder_.root())->path().filename(), ".keep");
}

}  // namespace
}  // namespace kovra::app
