/*
 * Checks which Cargo manifests may be built in a copy of their project and what the refusal says
 * for the rest. The first two tests go the whole way: they write a project into a temporary
 * folder, open its root, scan it and hand that baseline to check_proposal_in_copy with a second
 * folder for the copy. The files have to be written before the scan, because the copy is made from
 * what the baseline recorded. The last test calls manifest_references and manifest_copy_refusal
 * directly and holds the wording of one refusal against the keys the parser accepts.
 */
#include "runtime/health/cargo_manifest_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "core/hash.hpp"
#include "runtime/health/health_workspace.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;

// Ends inside the `[package]` table, so a tail that starts with a plain key (`build = ...`,
// `workspace = ...`) still belongs to the package, while one that starts with a header such as
// `[lib]` opens a table of its own.
constexpr std::string_view kPackage = "[package]\nname = \"fnv\"\nversion = \"1.0.7\"\nedition = \"2015\"\n";
const std::string kLib = "pub fn hash(bytes: &[u8]) -> u64 { bytes.len() as u64 }\n";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, so a
// file lacking in the copy shows up as a difference from its non-empty original.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts a message together in the same order as the checker's own refusal(): the fixed opening, the
// place of the key, then the reason. Tests compare the whole text, so a change of separator or
// wording there has to be made here too.
std::string refused(std::string_view place, std::string_view why) {
  return std::string(kMsgCargoWorkspace) + " · พบ " + std::string(place) + " " + std::string(why);
}

const std::string kNotFollowed(kMsgCargoPathNotFollowed);
const std::string kWorkspace = "ซึ่งเป็น workspace configuration · Build/Test โปรเจกต์นี้ใน Terminal";
// Ends both the absolute path and the ".." refusals. It must stay above kDotDot, which is built
// from it: strings at namespace scope in one source file are initialized in the order they are
// defined.
const std::string kRelativeAdvice =
    " · วางไฟล์ไว้ในโฟลเดอร์โปรเจกต์ แล้วแก้ path ให้เป็นเส้นทางจากโฟลเดอร์ของ Cargo.toml โดยไม่ใช้ .. แล้วส่งคำขอใหม่";
const std::string kDotDot =
    "ซึ่งใช้ .. ที่พาออกนอกโฟลเดอร์ของ package ได้ สำเนาสำหรับตรวจจึงตามไม่ได้" + kRelativeAdvice;

// A package that names its own files is copied with them and passes to its build; a manifest that
// reaches outside the package (another package, a workspace, a target file outside the folder, behind
// a link or left out of the copy) is refused, naming the key and the path.
TEST(CargoManifestPaths, TargetsNamingThePackagesOwnFilesPassAndReferencesOutsideAreRefusedByName) {
  struct Case {
    std::string name;
    std::string manifest_tail;  // after [package]
    // Runs after Cargo.toml and lib.rs are written and before the scan, so whatever it adds is
    // part of the baseline.
    std::function<void(const fixture::Folder&)> more;
    std::optional<std::string> message;  // none: the copy is made
    std::vector<std::string> in_copy;    // files the copy must hold
  };
  // Stands in where a case adds no files. The loop calls `more` unconditionally, and an empty
  // std::function would throw.
  const auto none = [](const fixture::Folder&) {};
  const std::vector<Case> cases = {
      {"a library at the root, as rust-fnv lays it out",
       "\n[lib]\npath = \"lib.rs\"\n",
       none,
       std::nullopt,
       {"lib.rs"}},
      {"every kind of target, spelled with ./ and //",
       "\n[lib]\npath = \"./lib.rs\"\n\n[[bin]]\nname = \"gen\"\npath = \"tools//gen.rs\"\n\n"
       "[[test]]\nname = \"checks\"\npath = \"checks/all.rs\"\n\n[[bench]]\nname = \"speed\"\npath = "
       "\"benches/speed.rs\"\n\n[[example]]\nname = \"demo\"\npath = \"demo/main.rs\"\n",
       [](const fixture::Folder& p) {
         // The manifest spells this file `tools//gen.rs`. The check splits at each slash and drops
         // empty and "." parts, so "tools", "", "gen.rs" joins to `tools/gen.rs`, the path the
         // copy's set is keyed by.
         p.write("tools/gen.rs", "fn main() {}\n");
         p.write("checks/all.rs", "#[test]\nfn t() {}\n");
         p.write("benches/speed.rs", "fn main() {}\n");
         p.write("demo/main.rs", "fn main() {}\n");
       },
       std::nullopt,
       {"lib.rs", "tools/gen.rs", "checks/all.rs", "benches/speed.rs", "demo/main.rs"}},
      {"a target file the project lacks: cargo reports it in the copy as in the project",
       "\n[[bin]]\nname = \"gone\"\npath = \"tools/gone.rs\"\n",
       none,
       std::nullopt,
       {}},
      {"a build script the manifest names in the package",
       "build = \"tools/build.rs\"\n",
       [](const fixture::Folder& p) { p.write("tools/build.rs", "fn main() {}\n"); },
       std::nullopt,
       {"tools/build.rs"}},
      {"a build script outside the package",
       "build = \"../gen/build.rs\"\n",
       none,
       refused("[package] build = \"../gen/build.rs\"", kDotDot),
       {}},
      {"a library outside the package",
       "\n[lib]\npath = \"../shared/lib.rs\"\n",
       none,
       refused("[lib] path = \"../shared/lib.rs\"", kDotDot),
       {}},
      {"a .. that returns inside",
       "\n[lib]\npath = \"src/../lib.rs\"\n",
       none,
       refused("[lib] path = \"src/../lib.rs\"", kDotDot),
       {}},
      {"an absolute path",
       "\n[[bin]]\nname = \"a\"\npath = \"/opt/a/main.rs\"\n",
       none,
       refused("[[bin]] path = \"/opt/a/main.rs\"",
               "ซึ่งเป็นเส้นทางเต็ม (ขึ้นต้นด้วย /) ที่สำเนาสำหรับตรวจตามไม่ได้" + kRelativeAdvice),
       {}},
      {"a target behind a linked folder",
       "\n[[test]]\nname = \"t\"\npath = \"shared/t.rs\"\n",
       [](const fixture::Folder& p) {
         // The real folder lies in the project too, so the link alone is the cause of the refusal.
         // The walk stops at the first component that is a link, which is why the message names
         // `shared` and not `shared/t.rs`.
         const std::string outside = p.write(".elsewhere/t.rs", "#[test]\nfn t() {}\n");
         fs::create_directory_symlink(fs::path(outside).parent_path(), p.file("shared"));
       },
       refused("[[test]] path = \"shared/t.rs\"",
               "ซึ่งไปผ่าน link shared ที่สำเนาสำหรับตรวจไม่มี · แทน link นั้นด้วยไฟล์หรือโฟลเดอร์จริงในโปรเจกต์ "
               "แล้วส่งคำขอใหม่"),
       {}},
      {"a target file the copy leaves out",
       "\n[[example]]\nname = \"e\"\npath = \"vendor/e.rs\"\n",
       [](const fixture::Folder& p) { p.write("vendor/e.rs", "fn main() {}\n"); },
       refused("[[example]] path = \"vendor/e.rs\"",
               "ซึ่งชี้ไปยังไฟล์ที่สำเนาสำหรับตรวจไม่มี · ย้ายไฟล์นั้นไปไว้ในโฟลเดอร์ source ของโปรเจกต์ (เช่น src/) "
               "แก้ path ให้ตรง แล้วส่งคำขอใหม่"),
       {}},
      {"a path dependency, beside a library at the root",
       "\n[lib]\npath = \"lib.rs\"\n\n[dependencies]\nhelper = { path = \"../helper\" }\n",
       none,
       refused("[dependencies.helper] path = \"../helper\"", kNotFollowed),
       {}},
      {"a path dependency inside the project folder",
       "\n[dev-dependencies.helper]\npath = \"crates/helper\"\n",
       [](const fixture::Folder& p) {
         // The helper really exists below the project, yet it is refused: a `path` outside the
         // target tables is judged by where the key stands, without a look at the disk.
         p.write("crates/helper/Cargo.toml", "[package]\nname = \"helper\"\n");
       },
       refused("[dev-dependencies.helper] path = \"crates/helper\"", kNotFollowed),
       {}},
      {"a platform's dependency",
       "\n[target.'cfg(unix)'.dependencies]\nsys = { path = \"sys\" }\n",
       none,
       refused("[target.\"cfg(unix)\".dependencies.sys] path = \"sys\"", kNotFollowed),
       {}},
      {"a patch",
       "\n[patch.crates-io]\nserde = { path = \"serde\" }\n",
       none,
       refused("[patch.crates-io.serde] path = \"serde\"", kNotFollowed),
       {}},
      {"a path outside a target table",
       "\n[lib.extra]\npath = \"lib.rs\"\n",
       none,
       refused("[lib.extra] path = \"lib.rs\"", kNotFollowed),
       {}},
      {"a workspace table",
       "\n[workspace]\nmembers = [\"crates/*\"]\n",
       none,
       refused("[workspace]", kWorkspace),
       {}},
      {"the package in another's workspace",
       "workspace = \"..\"\n",
       none,
       refused("[package] workspace = \"..\"", kWorkspace),
       {}},
      {"a dependency from the workspace",
       "\n[dependencies]\nserde.workspace = true\n",
       none,
       refused("[dependencies.serde] workspace = true", kWorkspace),
       {}},
      {"a manifest that does not parse is left to the build",
       "\n[lib\npath = \"../x\"\n",
       none,
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    // All cases share the assertions below, so the trace tells which one failed. A failed ASSERT
    // leaves the whole test, and the cases after it do not run.
    SCOPED_TRACE(c.name);
    fixture::Folder project;
    fixture::Folder temp;
    project.write("Cargo.toml", std::string(kPackage) + c.manifest_tail);
    project.write("lib.rs", kLib);
    c.more(project);
    auto space = open_project_root(project.path());
    ASSERT_TRUE(space.has_value()) << space.error();
    auto baseline = scan_project_space(*space);
    ASSERT_TRUE(baseline.has_value()) << baseline.error();
    // The empty proposal leaves the project's own Cargo.toml as the manifest to judge.
    auto copy = check_proposal_in_copy(*space, *baseline, {}, temp.path());
    if (c.message) {
      ASSERT_FALSE(copy.has_value());
      EXPECT_EQ(copy.error(), *c.message);
      // A refusal must come before anything is written to the folder meant for the copy.
      EXPECT_TRUE(fs::is_empty(temp.path()));
      // A refused copy holds no value, so the checks below must not be reached with it.
      continue;
    }
    ASSERT_TRUE(copy.has_value()) << copy.error();
    for (const std::string& path : c.in_copy) {
      EXPECT_EQ(read_text(copy->guard.workspace().folder / path), read_text(project.file(path))) << path;
    }
  }
}

// The manifest judged is the one the copy will hold: a proposal's Cargo.toml, not the project's.
TEST(CargoManifestPaths, TheProposalsManifestIsTheOneJudged) {
  fixture::Folder project;
  const std::string manifest = std::string(kPackage) + "\n[lib]\npath = \"lib.rs\"\n";
  project.write("Cargo.toml", manifest);
  project.write("lib.rs", kLib);
  // Present from the start but named only by the proposed manifest, so the baseline knows the file
  // before a target points at it.
  project.write("tools/sum.rs", "fn main() {}\n");
  auto space = open_project_root(project.path());
  ASSERT_TRUE(space.has_value()) << space.error();
  auto baseline = scan_project_space(*space);
  ASSERT_TRUE(baseline.has_value()) << baseline.error();
  // The first hash label is that of the proposed text, the second that of the manifest now in the
  // project.
  const auto proposal = [&](const std::string& grown) {
    return std::vector<PlanFile>{
        PlanFile{"Cargo.toml", grown, core::sha256_label(grown), core::sha256_label(manifest)}};
  };
  {
    // The block gives the first copy its own folder and lifetime. Declared after `temp`, the copy
    // is destroyed before it.
    fixture::Folder temp;
    const std::string with_bin = manifest + "\n[[bin]]\nname = \"sum\"\npath = \"tools/sum.rs\"\n";
    auto copy = check_proposal_in_copy(*space, *baseline, proposal(with_bin), temp.path());
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(read_text(copy->guard.workspace().folder / "Cargo.toml"), with_bin);
    EXPECT_EQ(read_text(copy->guard.workspace().folder / "tools/sum.rs"), "fn main() {}\n");
  }
  fixture::Folder temp;
  // The project's own manifest names `lib.rs` and would pass, so this refusal can only come from
  // the proposed text.
  const std::string moved_out = std::string(kPackage) + "\n[lib]\npath = \"../fnv/lib.rs\"\n";
  auto copy = check_proposal_in_copy(*space, *baseline, proposal(moved_out), temp.path());
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), refused("[lib] path = \"../fnv/lib.rs\"", kDotDot));
}

// The refusal of a key the copy does not follow lists the keys it does follow, every one of them, as
// a refusal names a key: a manifest that names each such file is read for the keys the check takes,
// and the refusal of a path dependency must name each.
TEST(CargoManifestPaths, TheRefusalOfAnotherPackagesPathNamesEveryKeyTheCheckFollows) {
  const std::string manifest =
      std::string(kPackage) +
      "build = \"tools/build.rs\"\n\n[lib]\npath = \"lib.rs\"\n\n[[bin]]\nname = \"b\"\npath = \"b.rs\"\n\n"
      "[[test]]\nname = \"t\"\npath = \"t.rs\"\n\n[[bench]]\nname = \"s\"\npath = \"s.rs\"\n\n"
      "[[example]]\nname = \"e\"\npath = \"e.rs\"\n\n[dependencies]\nhelper = { path = \"../helper\" }\n";
  std::vector<std::string> followed;
  for (const ManifestReference& reference : manifest_references(manifest)) {
    if (reference.kind != ManifestReference::Kind::kTargetPath) continue;
    // `[lib] path = "lib.rs"` names the key `[lib]`; `[package] build = "..."` names `[package] build`.
    std::string key = reference.place.substr(0, reference.place.find(" = "));
    // Cutting at " = " leaves `[lib] path`, 10 characters; dropping the 5 of " path" gives
    // `[lib]`. `[package] build` has no such ending and stays whole.
    if (key.ends_with(" path")) key.resize(key.size() - 5);
    followed.push_back(key);
  }
  // References arrive in the order of the table names, where `test` follows `lib` and `package`.
  // Sorted by bytes, "[[" comes before "[l", so `[[test]]` moves ahead of `[lib]`.
  std::sort(followed.begin(), followed.end());
  EXPECT_EQ(followed, (std::vector<std::string>{"[[bench]]", "[[bin]]", "[[example]]", "[[test]]", "[lib]",
                                                "[package] build"}));
  // The targets' files are missing, which the check leaves to cargo: only the dependency is refused.
  fixture::Folder project;
  // The manifest is passed as text and never written. The folder is there so that the root can be
  // opened: without it the lookup answers kOther, and a target absent from the empty set would be
  // refused before the dependency.
  const auto refusal = manifest_copy_refusal(manifest, project.path(), CopyFileSet{});
  ASSERT_TRUE(refusal.has_value());
  // Position 0 means that the refusal begins with this text, not merely that it contains it.
  EXPECT_EQ(
      refusal->find(std::string(kMsgCargoWorkspace) + " · พบ [dependencies.helper] path = \"../helper\""), 0u)
      << *refusal;
  // Ties the hand-written list in kMsgCargoPathNotFollowed to the parser: a key accepted above but
  // dropped from that message fails here.
  for (const std::string& key : followed)
    EXPECT_NE(refusal->find(key), std::string::npos) << key << "\n" << *refusal;
}

}  // namespace
}  // namespace kovra::runtime
