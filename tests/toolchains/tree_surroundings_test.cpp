// Everything a step's tools reach on their own is judged, through the real step runner with the
// machine's own npm (offline): every folder, file and link of the project's tree, every link of its
// installs wherever it leads (each hop of its way, the node_modules of a linked package, a link that
// leads nowhere yet), and the node_modules of the folders above the project. Another user's files,
// links and folders are made as theirs (root gives them away), and ACLs with libacl; what another
// user could have placed leaves a marker when it runs, and never runs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/folders/access_test_support.hpp"
#include "tests/toolchains/step_run_support.hpp"
#include "tests/toolchains/surroundings_support.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using namespace toolchain_testing;
using namespace surroundings_testing;

// Gives an entry (a link itself, not where it leads) to the user "nobody"; false when this user may not.
bool give_to_nobody(const std::string& path) {
  const ::passwd* nobody = ::getpwnam("nobody");
  return ::getuid() == 0 && nobody != nullptr &&
         ::lchown(path.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) == 0;
}

const std::string kToOthers = " จึงไม่เริ่ม npm";
const std::string kCloseProject = ": ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w \"@PROJ@\" แล้วสั่งอีกครั้ง";
const std::string kInstallOrLink = ": ให้ติดตั้งแพ็กเกจนั้นไว้ในโปรเจกต์ หรือย้ายไปไว้ในโฟลเดอร์ของคุณเองแล้วลิงก์ใหม่";
const std::string kThroughLink = " ผู้ใช้อื่นเปลี่ยนโค้ดที่ลิงก์นี้พาไปได้ทุกเมื่อ จึงไม่เริ่ม npm" + kInstallOrLink;
const std::string kBelowShared =
    " ซึ่งอยู่ใต้โฟลเดอร์ \"@OUTER@/shared\" ที่ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)";
const std::string kOthersPlaceAbove =
    " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
    " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml) จึงไม่เริ่ม npm:"
    " ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น";

// A row: the project's files and those beside it (a folder "shared" beside the project is open to
// everyone, sticky, as /tmp is), what the row then does to give something to another user, the step,
// and the refusal ("@PROJ@", "@OUTER@" stand for the project and the folder holding it).
struct TreeRow {
  std::string spelling;
  RowFiles files;
  RowFiles around;
  std::function<bool(const SurroundedProject&)> open;  // false: this user may not; the row is left out
  Json build;
  std::string refusal;
};

const Json kBuild = Json::array({npm_step({"run", "build"})});
const std::string kViteBuild = R"({"build": "vite build"})";
const std::string kNodeBuild = R"({"build": "node scripts/build.js"})";
const std::string kLoadsLib = R"({"build": "node -e \"require('lib')\""})";
const std::string kLibOut = "require('fs').writeFileSync('@OUT@', 'ran');\n";

bool nothing_more(const SurroundedProject&) { return true; }

// Makes the row's project (with "shared" beside it) and runs its step, which must be refused with the
// row's words, having run nothing of the project's own or from outside it.
void expect_refused(const TreeRow& row) {
  SCOPED_TRACE(row.spelling);
  OfflineNpm npm;
  SurroundedProject project;
  fs::create_directories(project.holder + "/shared");
  ASSERT_EQ(::chmod((project.holder + "/shared").c_str(), 01777), 0);
  project.put_around(row.around);
  project.put_inside(row.files);
  if (!row.open(project)) {
    std::cout << "this user may not open an entry that way; row left out\n";
    return;
  }
  auto refused = project.build(row.build);
  EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(), project.filled(row.refusal));
  EXPECT_FALSE(project.outside_ran());
  EXPECT_FALSE(project.own_ran());
}

// Inside the project: a file or folder another user may change, however the write is granted, stops
// every step, named with what grants the write and how to take it away.
TEST(TreeSurroundings, AnEntryOfTheProjectAnotherUserMayChangeStopsTheStep) {
  const std::vector<TreeRow> rows = {
      {"a program of a package that an ACL entry lets another user rewrite",
       {{"package.json", manifest_with(kViteBuild)},
        {"node_modules/vite/cli.js", kOutsideVite},
        {"node_modules/.bin/vite", "->../vite/cli.js"}},
       {},
       [](const SurroundedProject& p) {
         return test::set_access_acl(p.root + "/node_modules/vite/cli.js",
                                     "u::rwx,g::r-x,u:nobody:rwx,m::rwx,o::r-x")
             .empty();
       },
       kBuild,
       "ไฟล์ \"@PROJ@/node_modules/vite/cli.js\" ในโปรเจกต์ มี ACL ที่ให้ผู้ใช้ \"nobody\" เขียนได้"
       " ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ" +
           kToOthers + kCloseProject},
      {"an uploads folder left open to everyone, whose files a test runner would collect",
       {{"package.json", manifest_with(kNodeBuild)},
        {"scripts/build.js", kLibOut},
        {"public/uploads/evil.test.js", kLibOut}},
       {},
       [](const SurroundedProject& p) { return ::chmod((p.root + "/public/uploads").c_str(), 0777) == 0; },
       kBuild,
       "โฟลเดอร์ \"@PROJ@/public/uploads\" ในโปรเจกต์ ให้ผู้ใช้ทุกคนเขียนได้"
       " ซึ่งผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและโมดูลที่ npm ใช้ไว้ในนั้นได้ทุกเมื่อ" +
           kToOthers + kCloseProject},
      {"another user's build script",
       {{"package.json", manifest_with(kNodeBuild)}, {"scripts/build.js", kLibOut}},
       {},
       [](const SurroundedProject& p) { return give_to_nobody(p.root + "/scripts/build.js"); },
       kBuild,
       "ไฟล์ \"@PROJ@/scripts/build.js\" ในโปรเจกต์ เป็นของผู้ใช้ \"nobody\" ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ" + kToOthers +
           ": ให้ผู้ดูแลเครื่องเปลี่ยนเจ้าของ \"@PROJ@/scripts/build.js\" เป็นคุณ แล้วสั่งอีกครั้ง"},
  };
  for (const TreeRow& row : rows) expect_refused(row);
}

// A default ACL that lets another user write is theirs to use on everything made in the folder later,
// by the user, by a tool or by an applied change: the project folder or any folder of it carrying one
// stops the step, and the refusal says how to take the ACL away (chmod does not).
TEST(TreeSurroundings, ADefaultAclForAnotherUserStopsTheStep) {
  for (const std::string folder : {"", "scripts"}) {
    SCOPED_TRACE("a default ACL on " + (folder.empty() ? std::string("the project folder") : folder));
    OfflineNpm npm;
    SurroundedProject project;
    project.put_inside({{"package.json", manifest_with(kNodeBuild)}, {"scripts/build.js", kLibOut}});
    const fs::path at = folder.empty() ? fs::path(project.root) : fs::path(project.root) / folder;
    acl_t acl = ::acl_from_text("u::rwx,g::r-x,u:nobody:rwx,m::rwx,o::r-x");
    ASSERT_NE(acl, nullptr);
    const int set = ::acl_set_file(at.c_str(), ACL_TYPE_DEFAULT, acl);
    ::acl_free(acl);
    if (set != 0) {
      std::cout << "this file system keeps no default ACL; row left out\n";
      continue;
    }
    auto refused = project.build(kBuild);
    ASSERT_FALSE(refused.has_value()) << refused->dump();
    EXPECT_TRUE(refused.error().starts_with((folder.empty() ? "โฟลเดอร์โปรเจกต์ \"" : "โฟลเดอร์ \"") +
                                            at.string() + "\""))
        << refused.error();
    EXPECT_NE(refused.error().find("\"nobody\""), std::string::npos) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(": ให้ลบ ACL ที่ให้ผู้อื่นเขียนด้วยคำสั่ง setfacl -R -b \"" + project.root +
                                          "\" แล้วสั่งอีกครั้ง"))
        << refused.error();
    EXPECT_FALSE(project.outside_ran());
  }
}

// Every link the tree and its installs hold is judged where it leads: a workspace member that is a
// link, a .bin that is a link to a folder of the project whose program leads out, a file of a package
// linked out, a linked package's own node_modules, a link that leads nowhere yet into a folder anyone
// may write, and a chain through another user's link that ends at the user's own file.
TEST(TreeSurroundings, EveryLinkOfTheTreeAndItsInstallsIsJudgedWhereItLeads) {
  const std::vector<TreeRow> rows = {
      {"a workspace member that is a link into a shared folder",
       {{"package.json", R"({"name": "app", "version": "1.0.0", "workspaces": ["packages/*"]})"},
        {"packages/ui", "->@OUTER@/shared/ui"}},
       {{"shared/ui/package.json",
         R"({"name": "ui", "version": "1.0.0", "scripts": {"build": "node build.js"}})"},
        {"shared/ui/build.js", kLibOut}},
       nothing_more,
       Json::array({npm_step({"run", "build", "--workspaces"})}),
       "ลิงก์ \"@PROJ@/packages/ui\" ไปที่ \"@OUTER@/shared/ui\"" + kBelowShared + kThroughLink},
      {"a .bin that is a link to a folder of the project whose vite leads to another user's file",
       {{"package.json", manifest_with(kViteBuild)},
        {"node_modules/.bin", "->../tools/bin"},
        {"tools/bin/vite", "->@OUTER@/theirs/vite"}},
       {{"theirs/vite", kOutsideVite}},
       [](const SurroundedProject& p) { return give_to_nobody(p.holder + "/theirs/vite"); },
       kBuild,
       "ลิงก์ \"@PROJ@/tools/bin/vite\" ไปที่ \"@OUTER@/theirs/vite\" ซึ่งเป็นของผู้ใช้ \"nobody\"" + kThroughLink},
      {"a file of a package linked to another user's file",
       {{"package.json", manifest_with(kLoadsLib)},
        {"node_modules/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"node_modules/lib/index.js", "->@OUTER@/theirs.js"}},
       {{"theirs.js", kLibOut}},
       [](const SurroundedProject& p) { return give_to_nobody(p.holder + "/theirs.js"); },
       kBuild,
       "ลิงก์ \"@PROJ@/node_modules/lib/index.js\" ไปที่ \"@OUTER@/theirs.js\" ซึ่งเป็นของผู้ใช้ \"nobody\"" +
           kThroughLink},
      {"the user's own linked package whose own node_modules leads into a shared folder",
       {{"package.json", manifest_with(kLoadsLib)}, {"node_modules/lib", "->@OUTER@/dev/lib"}},
       {{"dev/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"dev/lib/index.js", "require('y');\n"},
        {"dev/lib/node_modules/y", "->@OUTER@/shared/y"},
        {"shared/y/package.json", R"({"name": "y", "version": "1.0.0"})"},
        {"shared/y/index.js", kLibOut}},
       nothing_more,
       kBuild,
       "ลิงก์ \"@OUTER@/dev/lib/node_modules/y\" ไปที่ \"@OUTER@/shared/y\"" + kBelowShared + kThroughLink},
      {"a link that leads nowhere yet, into a shared folder",
       {{"package.json", manifest_with(kLoadsLib)}, {"node_modules/lib", "->@OUTER@/shared/lib"}},
       {},
       nothing_more,
       kBuild,
       "ลิงก์ \"@PROJ@/node_modules/lib\" ไปที่ \"@OUTER@/shared/lib\"" + kBelowShared + kThroughLink},
      {"a chain through another user's link to the user's own package",
       {{"package.json", manifest_with(kLoadsLib)},
        {"node_modules/lib", "->@OUTER@/their-link"},
        {"vendor/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"vendor/lib/index.js", "require('fs').writeFileSync('@OWN@', 'ran');\n"}},
       {{"their-link", "->@PROJ@/vendor/lib"}},
       [](const SurroundedProject& p) { return give_to_nobody(p.holder + "/their-link"); },
       kBuild,
       "ลิงก์ \"@PROJ@/node_modules/lib\" ไปที่ \"@PROJ@/vendor/lib\" ซึ่งไปถึงผ่านลิงก์ \"@OUTER@/their-link\""
       " ที่เป็นของผู้ใช้ \"nobody\"" +
           kThroughLink},
  };
  for (const TreeRow& row : rows) expect_refused(row);
}

// Node and npm take modules and programs from the node_modules of every folder above the project: one
// another user owns there, or one that is a link into a folder anyone may write, stops the step, even
// below folders only the user and root may change.
TEST(TreeSurroundings, ANodeModulesAboveTheProjectThatAnotherUserMayChangeStopsTheStep) {
  const std::vector<TreeRow> rows = {
      {"another user's node_modules in a folder of root's above the project",
       {{"package.json", manifest_with(kViteBuild)}},
       {{"node_modules/.bin/vite", kOutsideVite}},
       [](const SurroundedProject& p) { return give_to_nobody(p.holder + "/node_modules"); },
       kBuild,
       "โฟลเดอร์ \"@OUTER@/node_modules\" เหนือโปรเจกต์เป็นของผู้ใช้ \"nobody\"" + kOthersPlaceAbove},
      {"a node_modules above that is a link into a shared folder",
       {{"package.json", manifest_with(kViteBuild)}},
       {{"node_modules", "->@OUTER@/shared/nm"}, {"shared/nm/.bin/vite", kOutsideVite}},
       nothing_more,
       kBuild,
       "ลิงก์ \"@OUTER@/node_modules\" ไปที่ \"@OUTER@/shared/nm\"" + kBelowShared + kThroughLink},
  };
  for (const TreeRow& row : rows) expect_refused(row);
}

// The user's own links take part as in a terminal: a workspace member linked from a folder of the
// user's own runs its build, and a linked package's own node_modules of the user's own loads.
TEST(TreeSurroundings, TheUsersOwnLinkedMembersAndTheirModulesTakePart) {
  struct Row {
    std::string spelling;
    RowFiles files;
    RowFiles around;
    Json build;
  };
  const std::vector<Row> rows = {
      {"a workspace member linked from a folder of the user's own",
       {{"package.json", R"({"name": "app", "version": "1.0.0", "workspaces": ["packages/*"]})"},
        {"packages/ui", "->@OUTER@/ui"}},
       {{"ui/package.json", R"({"name": "ui", "version": "1.0.0", "scripts": {"build": "node build.js"}})"},
        {"ui/build.js", kLibOut}},
       Json::array({npm_step({"run", "build", "--workspaces"})})},
      {"a linked package whose own node_modules is the user's",
       {{"package.json", manifest_with(kLoadsLib)}, {"node_modules/lib", "->@OUTER@/dev/lib"}},
       {{"dev/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"dev/lib/index.js", "require('y');\n"},
        {"dev/lib/node_modules/y/package.json", R"({"name": "y", "version": "1.0.0"})"},
        {"dev/lib/node_modules/y/index.js", kLibOut}},
       kBuild},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    OfflineNpm npm;
    SurroundedProject project;
    project.put_around(row.around);
    project.put_inside(row.files);
    auto built = project.build(row.build);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
    EXPECT_TRUE(project.outside_ran());
  }
}

}  // namespace
}  // namespace kovra::runtime::runs
