/*
 * Runs whole preparations on small Cargo packages written to disk and compares the workspace
 * folder, the returned hashes or the refusal text with what was put in. A test writes the project,
 * opens and scans it, then passes that snapshot to check_proposal_in_copy, so whether a change
 * comes before or after the scan decides which refusal appears. A live result holds the Project
 * Space's workspace slot. Scopes therefore matter: ending the result caches its folder for the
 * next check, and dropping the Project Space deletes it. Table-driven tests write a new package
 * for a case or first restore the shared one.
 */
#include "runtime/health/health_workspace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/hash.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;

// The smallest package used here, with no dependencies. It ends in a newline, so a test can append
// a table such as "[workspace]" directly, and its length counts towards the size sums below.
constexpr std::string_view kManifest =
    "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";

// Creates missing parent folders and replaces the content of an existing file. The unnamed stream
// closes at the end of its statement, so the bytes are written out before the function returns.
void write_at(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Reads in binary, so NUL bytes and line ends compare exactly. A file that cannot be opened gives
// an empty string, which fails a comparison with non-empty content.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Cargo package opened as the Project Space, and the private temporary folder the copies go to.
struct WorkspaceTest : ::testing::Test {
  fixture::Folder project;
  // Kept apart from the project so that whatever appears in it was put there by a preparation.
  fixture::Folder temp;

  void SetUp() override {
    project.write("Cargo.toml", std::string(kManifest));
    project.write("src/main.rs", "fn main() {}\n");
    project.write("src/extra.rs", "pub fn extra() {}\n");
  }

  // The streamed error() is evaluated only when the expectation fails, which matters because
  // error() must not be called on a result that holds a value. On failure value() then throws,
  // ending the test.
  ProjectSpace open() const {
    auto space = open_project_root(project.path());
    EXPECT_TRUE(space.has_value()) << space.error();
    return std::move(space).value();
  }
  // A failed scan records a test failure and goes on with an empty snapshot instead of throwing.
  static CatalogSnapshot scan(const ProjectSpace& space) {
    auto snapshot = scan_project_space(space);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    return snapshot.value_or(CatalogSnapshot{});
  }
  // Lists every direct entry, whatever its name, so an empty list means that no workspace and no
  // stray file is left.
  std::vector<fs::path> health_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp.path())) found.push_back(entry.path());
    return found;
  }
  // Scans immediately before the check, so the baseline matches the project as it stands. A test
  // that changes the project between the two steps, or needs the baseline afterwards, calls
  // check_proposal_in_copy itself.
  std::expected<PreparedHealthCopy, std::string> prepare(const ProjectSpace& space,
                                                         const std::vector<PlanFile>& files = {}) const {
    return check_proposal_in_copy(space, scan(space), files, temp.path());
  }
};

// Builds a proposal that replaces an existing file: the first hash is of the new content, the
// second of the text the proposal was made against. The content is copied into the first field,
// not moved, because the initialisers run in order and the hash after it still reads it.
PlanFile changed(std::string path, std::string content, std::string original) {
  return PlanFile{std::move(path), content, core::sha256_label(content), core::sha256_label(original)};
}

// Follows one changed file through the preparation: the workspace gets the new text, the project
// keeps the old one, original_hashes describes the state before the proposal and source_hashes the
// state after it.
TEST_F(WorkspaceTest, CopyHoldsTheProposalAppliedAndLeavesTheProjectAsItWas) {
  const ProjectSpace space = open();
  const CatalogSnapshot baseline = scan(space);
  const std::vector<PlanFile> files = {
      changed("src/main.rs", "fn main() { println!(\"x\"); }\n", "fn main() {}\n")};
  auto copy = check_proposal_in_copy(space, baseline, files, temp.path());
  ASSERT_TRUE(copy.has_value()) << copy.error();
  const fs::path folder = copy->guard.workspace().folder;
  EXPECT_EQ(folder.parent_path(), fs::path(temp.path()));
  const std::string name = folder.filename().string();
  // Stops the test on a wrong length, because substr below throws when the name is shorter than
  // the prefix.
  ASSERT_EQ(name.size(), kHealthFolderPrefix.size() + 6);
  EXPECT_TRUE(name.starts_with(kHealthFolderPrefix));
  for (char c : name.substr(kHealthFolderPrefix.size()))
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // owner_all is mode 0700; comparing with all nine permission bits also proves that group and
  // others have no access.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_text(folder / "src/main.rs"), "fn main() { println!(\"x\"); }\n");
  EXPECT_EQ(read_text(project.file("src/main.rs")), "fn main() {}\n");
  EXPECT_EQ(copy->original_hashes, source_hash_map(baseline));
  EXPECT_EQ(copy->source_hashes.at("src/main.rs"), core::sha256_label("fn main() { println!(\"x\"); }\n"));
}

// The start of a PNG image: bytes that are neither UTF-8 nor free of NUL.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// Follows links and keeps only the nine read, write and execute bits, so set-user-ID and similar
// bits do not take part in the comparison.
fs::perms permissions(const fs::path& file) { return fs::status(file).permissions() & fs::perms::all; }

// Everything a build may read is in the copy as it is in the project: an image and a file past the
// scan's size bound byte for byte, an executable script still executable, every file with the
// project's permission bits; only secret-looking files stay out.
TEST_F(WorkspaceTest, TheCopyTakesEveryFileAsItIsWithItsPermissionBits) {
  project.write("docs/diagram.png", kPng);
  const std::string generated = std::string(1'600'000, 'x') + "\n";
  project.write("src/generated/table.rs", generated);
  ::chmod(project.write("tests/wrap.sh", "#!/bin/sh\necho wrapped\n").c_str(), 0755);
  ::chmod(project.write("assets/readonly.dat", std::string("\0\x01", 2)).c_str(), 0444);
  project.write("src/server.pem", "-----BEGIN-----\n");
  ASSERT_EQ(::symlink("server.pem", project.file("src/client.pem").c_str()), 0);
  const ProjectSpace space = open();
  const CatalogSnapshot baseline = scan(space);
  // Makes sure the setup reaches the cases under test: the image and readonly.dat count as
  // non-text, and the 1,600,001-byte generated file as too large. If the scan catalogued them, the
  // comparisons below would say nothing about files it passes over.
  ASSERT_EQ(baseline.skipped_non_text, 2u);
  ASSERT_EQ(baseline.skipped_large, 1u);
  auto copy = check_proposal_in_copy(
      space, baseline, {changed("src/main.rs", "fn main() { println!(\"x\"); }\n", "fn main() {}\n")},
      temp.path());
  ASSERT_TRUE(copy.has_value()) << copy.error();
  const fs::path folder = copy->guard.workspace().folder;
  EXPECT_EQ(read_text(folder / "docs/diagram.png"), kPng);
  EXPECT_EQ(read_text(folder / "src/generated/table.rs"), generated);
  EXPECT_EQ(read_text(folder / "tests/wrap.sh"), "#!/bin/sh\necho wrapped\n");
  EXPECT_EQ(read_text(folder / "src/main.rs"), "fn main() { println!(\"x\"); }\n");
  EXPECT_FALSE(fs::exists(folder / "src/server.pem"));
  // Looks at the link itself. The link's target is not copied either, so a copied link would
  // dangle, and a plain exists() would follow it and report false although the link was there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "src/client.pem")));
  // A secret-looking name decides before the link does: client.pem is a symbolic link, yet it is
  // listed as left out instead of refusing the check. The list is ordered by path.
  EXPECT_EQ(copy->left_out, (std::vector<std::string>{"src/client.pem", "src/server.pem"}));
  EXPECT_EQ(permissions(folder / "tests/wrap.sh"), fs::perms(0755));
  for (const char* path : {"Cargo.toml", "src/main.rs", "src/extra.rs", "docs/diagram.png"})
    EXPECT_EQ(permissions(folder / path), permissions(project.file(path))) << path;
  // Still readable and writable by the owner, so the copy can be read and cleared.
  EXPECT_EQ(permissions(folder / "assets/readonly.dat"), fs::perms(0644));
  // The finished copy has the baseline's hash entries with only the proposed file's replaced.
  // Copying the image, the large file and the read-only file adds no entry of its own.
  EXPECT_EQ(copy->source_hashes, [&] {
    SourceHashMap expected = source_hash_map(baseline);
    expected["src/main.rs"] = core::sha256_label("fn main() { println!(\"x\"); }\n");
    return expected;
  }());
}

// A copy past its 8 MB bound is refused with the largest file named and what to do; exactly the
// bound is taken.
TEST_F(WorkspaceTest, ACopyPastItsBoundNamesTheLargestFileAndWhatToDo) {
  const std::string advice = " · ย้ายไฟล์ที่ Build และ Test ไม่ใช้ออกจากโฟลเดอร์โปรเจกต์ แล้วส่งคำขอใหม่";
  // The bytes of the two text files in each package: 59 for the manifest and 13 for main.rs, 72
  // together. With big.bin at 8,000,000 - 72 the project is exactly at the bound. With 7,900,000 -
  // 72 the project fits, but the 150,000 proposed bytes bring the copy to 8,050,000, so the
  // refusal speaks of the proposal.
  const std::uint64_t sources = kManifest.size() + std::string("fn main() {}\n").size();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // binary files of these sizes
    std::vector<PlanFile> proposal;
    std::optional<std::string> message;  // none: the copy is made
  };
  const std::string added(150'000, 'y');
  const std::vector<Case> cases = {
      {"the project's files",
       {{"assets/big.bin", 5'000'000}, {"assets/small.bin", 3'000'001}},
       {},
       std::string(kMsgProjectTooLarge) + " · ไฟล์ใหญ่ที่สุดคือ assets/big.bin (5.0 MB)" + advice},
      {"exactly the bound", {{"assets/big.bin", 8'000'000 - sources}}, {}, std::nullopt},
      {"the proposal applied",
       {{"assets/big.bin", 7'900'000 - sources}},
       {PlanFile{"src/table.rs", added, core::sha256_label(added), std::nullopt}},
       std::string(kMsgCopyTooLarge) + " · ไฟล์ใหญ่ที่สุดคือ assets/big.bin (7.9 MB)" + advice},
  };
  for (const Case& c : cases) {
    fixture::Folder fresh;
    fresh.write("Cargo.toml", std::string(kManifest));
    fresh.write("src/main.rs", "fn main() {}\n");
    // The files are filled with NUL bytes, so they are binary content that is copied without being
    // a catalogued source, and still counts towards the bound.
    for (const auto& [path, bytes] : c.files) fresh.write(path, std::string(bytes, '\0'));
    auto space = open_project_root(fresh.path());
    ASSERT_TRUE(space.has_value());
    auto copy = check_proposal_in_copy(*space, scan(*space), c.proposal, temp.path());
    if (c.message) {
      ASSERT_FALSE(copy.has_value()) << c.name;
      EXPECT_EQ(copy.error(), *c.message) << c.name;
      // The temporary folder is shared by the cases. The copy made for the exact bound does not
      // disturb the case after it, because its result and then its Project Space are dropped at
      // the end of that round, which deletes the folder.
      EXPECT_TRUE(health_folders().empty()) << c.name;
    } else {
      EXPECT_TRUE(copy.has_value()) << c.name << ": " << copy.error();
    }
  }
}

TEST_F(WorkspaceTest, RefusalsBeforeTheWorkspaceCreateNoFolder) {
  struct Case {
    std::string name;
    std::function<void(const fixture::Folder&)> change;  // after the project was opened
    // A file without an original hash claims to be new, so naming the existing src/extra.rs is
    // refused. A file with one must match the project's current content, which the hash of
    // "something else" does not.
    std::vector<PlanFile> files;
    std::string message;
  };
  const std::string workspace_table =
      std::string(kMsgCargoWorkspace) +
      " · พบ [workspace] ซึ่งเป็น workspace configuration · Build/Test โปรเจกต์นี้ใน Terminal";
  const std::vector<Case> cases = {
      {"no manifest",
       [](const fixture::Folder& p) { fs::remove(p.file("Cargo.toml")); },
       {},
       std::string(kMsgNoCargoToml)},
      // The manifest's own refusals come before what the scan left out: without a Cargo package the
      // copy's completeness is not the reason nothing was checked.
      {"no manifest, a build folder beside the sources",
       [](const fixture::Folder& p) {
         fs::remove(p.file("Cargo.toml"));
         p.write("build/notes.txt", "x\n");
       },
       {},
       std::string(kMsgNoCargoToml)},
      {"workspace table",
       [](const fixture::Folder& p) { p.write("Cargo.toml", std::string(kManifest) + "[workspace]\n"); },
       {},
       workspace_table},
      {"workspace table, a source folder named build",
       [](const fixture::Folder& p) {
         p.write("Cargo.toml", std::string(kManifest) + "[workspace]\n");
         p.write("src/build/mod.rs", "pub fn b() {}\n");
       },
       {},
       workspace_table},
      {"path dependency",
       [](const fixture::Folder& p) {
         // The inline table is reported in its dotted form, as [dependencies.x] with its path, so
         // the expected text differs from what is written here.
         p.write("Cargo.toml", std::string(kManifest) + "[dependencies]\nx = { path = \"../x\" }\n");
       },
       {},
       std::string(kMsgCargoWorkspace) + " · พบ [dependencies.x] path = \"../x\" " +
           std::string(kMsgCargoPathNotFollowed)},
      {"override folder",
       [](const fixture::Folder& p) { fs::create_directory(p.file(".cargo")); },
       {},
       std::string(kMsgCargoOverride)},
      {"new file that exists",
       nullptr,
       {PlanFile{"src/extra.rs", "x\n", core::sha256_label("x\n"), std::nullopt}},
       std::string(kMsgOriginalChanged)},
      {"original changed",
       nullptr,
       {changed("src/extra.rs", "x\n", "something else\n")},
       std::string(kMsgOriginalChanged)},
  };
  for (const Case& c : cases) {
    fixture::Folder fresh;
    fresh.write("src/main.rs", "fn main() {}\n");
    fresh.write("src/extra.rs", "pub fn extra() {}\n");
    fresh.write("Cargo.toml", std::string(kManifest));
    // Runs before the package is opened and scanned, so the baseline already includes the change
    // and the refusal is the case's own, not that of a project changed after the request.
    if (c.change) c.change(fresh);
    auto space = open_project_root(fresh.path());
    ASSERT_TRUE(space.has_value());
    auto copy = check_proposal_in_copy(*space, scan(*space), c.files, temp.path());
    ASSERT_FALSE(copy.has_value()) << c.name;
    EXPECT_EQ(copy.error(), c.message) << c.name;
    EXPECT_TRUE(health_folders().empty()) << c.name;
  }
}

// The copy holds what the scan catalogued. What the scan left out below the package and a build may
// read (a source folder named "build", a linked source file, an oddly named file) refuses the check,
// naming the first such path; the build output, dot-folders, node_modules and secret-looking files
// are simply not copied.
TEST_F(WorkspaceTest, WhatTheScanLeftOutBelowThePackageRefusesTheCheck) {
  struct Case {
    std::string name;
    std::function<void(const fixture::Folder&)> change;
    std::optional<std::string> named;  // none: the copy is made
  };
  const std::vector<Case> cases = {
      {"source folder named build",
       [](const fixture::Folder& p) { p.write("src/build/mod.rs", "pub fn b() {}\n"); }, "src/build"},
      {"linked source file",
       [](const fixture::Folder& p) {
         // The link's target lies in a dot-folder, which is passed over without a refusal, so the
         // link is the only path that can be named.
         const std::string shared = p.write(".shared/helper.rs", "pub fn h() {}\n");
         fs::create_symlink(shared, p.file("src/helper.rs"));
       },
       "src/helper.rs"},
      {"the first of several, by path",
       [](const fixture::Folder& p) {
         // Written out of order on purpose: by bytes "src/a/vendor" sorts before "src/dist" and
         // "src/notes-", so the expected name cannot come from the order of creation.
         p.write("src/dist/x.rs", "\n");
         p.write("src/a/vendor/y.rs", "\n");
         p.write("src/notes-\u2764\ufe0f.md", "\n");
       },
       "src/a/vendor"},
      {"root build folder", [](const fixture::Folder& p) { p.write("build/main.rs", "\n"); }, "build"},
      {"build output, tool and secret files",
       [](const fixture::Folder& p) {
         // At the root, "target", "dist" and "vendor" are output folders and do not refuse, while
         // "dist" and "vendor" below src do in the case above. "build" refuses in both places.
         p.write("target/debug/out", "x");
         p.write("dist/index.html", "x");
         p.write("vendor/crate/lib.rs", "x");
         p.write(".git/config", "x");
         p.write("node_modules/a/index.js", "x");
         p.write("src/.editor.rs", "x");
         p.write("app.tsbuildinfo", "x");
         p.write("src/server.pem", "x");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    fixture::Folder fresh;
    fresh.write("Cargo.toml", std::string(kManifest));
    fresh.write("src/main.rs", "fn main() {}\n");
    c.change(fresh);
    auto space = open_project_root(fresh.path());
    ASSERT_TRUE(space.has_value());
    auto copy = check_proposal_in_copy(*space, scan(*space), {}, temp.path());
    if (c.named) {
      ASSERT_FALSE(copy.has_value()) << c.name;
      EXPECT_EQ(copy.error(), "ยังตรวจสำเนาโปรเจกต์ไม่ได้: สำเนาจะไม่มี " + *c.named +
                                  " ที่การสแกนข้ามไป ผล Build/Test จึงอาจไม่ตรงกับโปรเจกต์จริง")
          << c.name;
      EXPECT_TRUE(health_folders().empty()) << c.name;
    } else {
      EXPECT_TRUE(copy.has_value()) << c.name << ": " << copy.error();
    }
  }
}

// The copy takes images, data and files past the scan's size bound unread; a change to one of them
// after the request is a change of the project as much as a changed source. Secret-looking files are
// no part of the copy, so a change to one changes nothing the check would build.
TEST_F(WorkspaceTest, ProjectChangedSinceTheRequestIsRefused) {
  struct Case {
    std::string name;
    std::function<void(fixture::Folder&)> change;
    bool refused;
  };
  // Rewriting the image leaves its bytes and size the same, so only the file's metadata can show
  // the change. Moving the modification time a full second on makes it differ even if both writes
  // fall within one tick of the file system's clock.
  const auto one_second_later = [](const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  };
  const std::vector<Case> cases = {
      {"a source edited", [](fixture::Folder& p) { p.write("src/extra.rs", "pub fn changed() {}\n"); }, true},
      {"an image edited", [](fixture::Folder& p) { p.write("docs/diagram.png", kPng + "more"); }, true},
      {"an image rewritten with its size",
       [&](fixture::Folder& p) { one_second_later(p.write("docs/diagram.png", kPng)); }, true},
      {"an image added", [](fixture::Folder& p) { p.write("docs/other.png", kPng); }, true},
      {"an image removed", [](fixture::Folder& p) { fs::remove(p.file("docs/diagram.png")); }, true},
      {"a file past the scan's bound edited",
       [](fixture::Folder& p) { p.write("data/table.txt", std::string(1'600'001, 'y')); }, true},
      {"a secret-looking file edited",
       [](fixture::Folder& p) { p.write("tests/data/server.pem", "other\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one project folder, so each round first writes back what an earlier one
    // edited or removed.
    project.write("docs/diagram.png", kPng);
    project.write("data/table.txt", std::string(1'600'000, 'x'));
    project.write("tests/data/server.pem", "-----BEGIN-----\n");
    project.write("src/extra.rs", "pub fn extra() {}\n");
    std::error_code ignored;
    // Only the case that adds an image leaves this file behind; when it is absent, remove() simply
    // returns false.
    fs::remove(project.file("docs/other.png"), ignored);
    const ProjectSpace space = open();
    // Taken before the change and passed on as it is. Scanning again, as prepare() does, would
    // make the changed project its own baseline and nothing would be refused.
    const CatalogSnapshot baseline = scan(space);
    c.change(project);
    auto copy = check_proposal_in_copy(space, baseline, {}, temp.path());
    if (c.refused) {
      ASSERT_FALSE(copy.has_value());
      EXPECT_EQ(copy.error(), kMsgChangedAfterRequest);
    } else {
      EXPECT_TRUE(copy.has_value()) << copy.error();
    }
  }
}

// Three checks share one Project Space and so one cached folder. The first two sit in blocks of
// their own because a result that is still alive holds the slot, and the next check would be
// refused as in use.
TEST_F(WorkspaceTest, LaterCheckReusesTheFolderKeepingTargetAndDroppingRemovedFiles) {
  const ProjectSpace space = open();
  fs::path folder;
  {
    auto first = prepare(space);
    ASSERT_TRUE(first.has_value()) << first.error();
    folder = first->guard.workspace().folder;
    // Stands for what a build leaves behind. Neither file exists in the project, so finding one
    // later proves that it was kept and not copied again.
    write_at(folder / "target/debug/cache", "built");
    write_at(folder / "Cargo.lock", "# made by cargo\n");
  }
  fs::remove(project.file("src/extra.rs"));
  {
    auto second = prepare(space);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->guard.workspace().folder, folder);
    EXPECT_TRUE(fs::exists(folder / "target/debug/cache"));
    EXPECT_TRUE(fs::exists(folder / "Cargo.lock"));  // manifest unchanged, no lock file in the project
    EXPECT_FALSE(fs::exists(folder / "src/extra.rs"));
  }
  // An empty table adds no dependency, but it changes the manifest's hash, and that alone decides
  // that the old lock file goes.
  project.write("Cargo.toml", std::string(kManifest) + "\n[dependencies]\n");
  auto third = prepare(space);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_FALSE(fs::exists(folder / "Cargo.lock"));  // a changed manifest starts from a fresh lock file
}

// The first result's block returns the folder to the slot, so the link is planted in a cached
// workspace between two checks, where only the reuse check can find it.
TEST_F(WorkspaceTest, TamperedFolderIsRefusedOnceThenBuiltAnew) {
  const ProjectSpace space = open();
  fs::path folder;
  {
    auto first = prepare(space);
    ASSERT_TRUE(first.has_value()) << first.error();
    folder = first->guard.workspace().folder;
  }
  fixture::Folder outside;
  fs::create_directory_symlink(outside.path(), folder / "src-link");
  auto tampered = prepare(space);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error(), kMsgWorkspaceLink);
  // The refused check drops its guard without keeping the workspace, which deletes the folder and
  // frees the slot. That is why the next preparation succeeds with a new folder.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(outside.path()));  // the link was not followed

  auto rebuilt = prepare(space);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_NE(rebuilt->guard.workspace().folder, folder);
  EXPECT_TRUE(fs::exists(rebuilt->guard.workspace().folder / "src/main.rs"));
}

TEST_F(WorkspaceTest, OneCheckAtATimeAndNoFolderLeftOnceTheProjectSpaceIsDropped) {
  {
    const ProjectSpace space = open();
    auto running = prepare(space);
    ASSERT_TRUE(running.has_value()) << running.error();
    // The first result is still in scope and both calls use the same Project Space, so they
    // compete for one slot. The second call is refused at once instead of waiting.
    auto second = prepare(space);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kMsgWorkspaceInUse);
  }
  // The check ended (its folder cached in the slot), then the last copy of the record went.
  EXPECT_TRUE(health_folders().empty());
}

}  // namespace
}  // namespace kovra::runtime
