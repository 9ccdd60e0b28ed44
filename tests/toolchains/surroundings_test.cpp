// What lies around a project takes part in its steps as it does in a terminal, but no step starts
// where another user could have placed something there: through the real step runner with the
// machine's own npm (offline) and cargo (offline), and g++, javac and python3 for the standard kinds.
// Each row's project is made in a scratch folder of the tests' private folder, below a folder the row
// opens to others or below the user's own; markers above the project tell what ran from there.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "tests/runs/standard_operation.hpp"
#include "tests/toolchains/step_run_support.hpp"
#include "tests/toolchains/surroundings_support.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace toolchain_testing;
using namespace surroundings_testing;

// Tools read many files from the folders above the project, and another user who may change one of
// them could put anything there at any moment: below a folder that is world-writable (sticky, as
// /tmp is), writable by a group (the holders of a group named), writable by another user through an
// ACL, or another user's, neither npm nor cargo starts, whatever that folder holds, and the refusal
// names the folder, why, and what to do. What was put there never runs.
TEST(StepSurroundings, NoStepStartsBelowAFolderAnotherUserMayChange) {
  struct Row {
    std::string tool;
    Json build;
    RowFiles files;   // the project's
    RowFiles around;  // the open folder's, besides the project: each would leave the marker
  };
  const std::vector<Row> tools = {
      {"npm",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"node_modules/.bin/vite", kOutsideVite}}},
      {"cargo",
       kCargoBuild,
       kRustProject,
       {{".cargo/config.toml", kWrapperConfig}, {"wrapper.sh", kWrapper}}},
  };
  for (Openness how : {Openness::kStickyWorldWritable, Openness::kGroupWritable, Openness::kOwnedByNobody,
                       Openness::kAclForAnotherUser, Openness::kOtherAccountsPrimaryGroup}) {
    for (const Row& row : tools) {
      SCOPED_TRACE(row.tool + " below a folder opened the way " + std::to_string(static_cast<int>(how)));
      RustupWhereItIs rustup;  // before HOME moves
      OfflineNpm npm;
      SurroundedProject project("shared");
      project.put_around(row.around);
      project.put_inside(row.files);
      const std::optional<std::string> why = open_to_others(project.holder, how);
      if (!why) {
        std::cout << "this user may not open a folder that way; row left out\n";
        continue;
      }
      auto refused = project.build(row.build);
      EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(),
                open_folder_refusal(project.holder, *why, row.tool));
      EXPECT_FALSE(project.outside_ran());
      EXPECT_FALSE(fs::exists(project.root + "/target")) << "a refused step made its target folder";
    }
  }
}

// Every kind of step is judged alike, each program as it starts: Python, C++, Java, the built-in
// static site, Node and Rust, below the sticky world-writable folder. The refusal names the folder
// and the program, nothing is built; and once the project is moved into a folder of the user's own
// and opened there, the same press builds it (the site is served).
TEST(StepSurroundings, EveryKindOfStepIsRefusedBelowAnOpenFolderAndRunsOnceMovedOut) {
  struct Row {
    std::string kind;
    std::string tool;  // the program the refusal names
    RowFiles files;
    std::function<Json(const std::string& root)> plan;
    Action action;
    std::string built;  // what the step writes, relative to the project
  };
  const auto standard = [](std::string_view action) {
    return [action](const std::string& root) {
      return Json::array({app::testing::standard_operation(root, action)});
    };
  };
  const auto fixed = [](Json plan) { return [plan](const std::string&) { return plan; }; };
  const std::vector<Row> rows = {
      {"python",
       "python3",
       {{"main.py", "print('hello')\n"}},
       standard("build"),
       Action::Build,
       "target/kovra-python-0.pyc"},
      {"cpp",
       "g++",
       {{"main.cpp", "int main() { return 0; }\n"}},
       standard("build"),
       Action::Build,
       "target/kovra-app"},
      {"java",
       "javac",
       {{"src/app/Main.java",
         "package app;\npublic class Main {\n  public static void main(String[] a) {}\n}\n"}},
       standard("build"),
       Action::Build,
       "target/kovra-java/app/Main.class"},
      {"static site",
       "เปิดเว็บ",
       {{"index.html", "<!doctype html><title>t</title>\n"}},
       fixed(Json::array({{{"tool", "static-html"},
                           {"arguments", Json::array()},
                           {"manifest", "index.html"},
                           {"required_paths", {"index.html"}}}})),
       Action::Run,
       ""},
      {"node",
       "npm",
       {{"package.json",
         manifest_with(R"({"build": "node -e \"require('fs').writeFileSync('built', '')\""})")}},
       fixed(Json::array({npm_step({"run", "build"})})),
       Action::Build,
       "built"},
      {"rust", "cargo", kRustProject, fixed(kCargoBuild), Action::Build, "target/debug/app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    RustupWhereItIs rustup;  // before HOME moves
    OfflineNpm npm;
    SurroundedProject project("shared");
    project.put_inside(row.files);
    const Json plan = row.plan(project.root);
    ASSERT_EQ(::chmod(project.holder.c_str(), 01777), 0);
    auto refused = project.build(plan, row.action);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(),
              open_folder_refusal(project.holder, kStickyWhy, row.tool));
    if (!row.built.empty()) {
      EXPECT_FALSE(fs::exists(project.root + "/" + row.built));
    }

    // Moved into a folder of the user's own, the next press starts.
    SurroundedProject moved;
    fs::remove_all(moved.root);
    fs::rename(project.root, moved.root);
    auto built = moved.build(row.plan(moved.root), row.action);
    ASSERT_TRUE(built.has_value()) << built.error();
    if (row.built.empty()) {
      EXPECT_EQ((*built)["status"], "STOPPED") << built->dump();  // served until the sink stopped it
    } else {
      EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
      EXPECT_TRUE(fs::exists(moved.root + "/" + row.built));
    }
  }
}

// Below folders only the user and root can change, the user's own surroundings take part in a step
// as they do in a terminal: a node_modules above with a vite, a workspace root whose install script
// runs and whose lockfile is written above, a stray node_modules that is a plain file or a link to
// nowhere, cargo's configuration above, a rust-toolchain.toml naming the channel, a Cargo workspace
// whose target folder lies above, and with yarn on the machine a .yarnrc above naming its yarn.
TEST(StepSurroundings, TheUsersOwnSurroundingsTakePartAsInATerminal) {
  struct Row {
    std::string spelling;
    Json build;
    RowFiles files;
    RowFiles around;
    std::function<void(const SurroundedProject&, const Json&)> expect;
  };
  const auto outside_ran = [](const SurroundedProject& p, const Json& record) {
    EXPECT_EQ(record["exitCode"], 0) << record.dump();
    EXPECT_TRUE(p.outside_ran());
  };
  const auto own_ran = [](const SurroundedProject& p, const Json& record) {
    EXPECT_EQ(record["exitCode"], 0) << record.dump();
    EXPECT_TRUE(p.own_ran());
    EXPECT_FALSE(p.outside_ran());
  };
  const auto built_in = [](std::string folder) {
    return [folder](const SurroundedProject& p, const Json& record) {
      EXPECT_EQ(record["exitCode"], 0) << record.dump();
      EXPECT_TRUE(fs::exists(p.filled(folder) + "/target/debug/app")) << record.dump();
    };
  };
  const std::string kOwnViteInstalled = "node_modules/.bin/vite";
  std::vector<Row> rows = {
      {"a node_modules above with a vite the project lacks",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"node_modules/.bin/vite", kOutsideVite}},
       outside_ran},
      {"the project's own vite beside a stray node_modules above",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}, {kOwnViteInstalled, kOwnVite}},
       {{"node_modules/.bin/vite", kOutsideVite}},
       own_ran},
      {"a plain file named node_modules above",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}, {kOwnViteInstalled, kOwnVite}},
       {{"node_modules", "not a folder\n"}},
       own_ran},
      {"a link named node_modules above that leads nowhere",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}, {kOwnViteInstalled, kOwnVite}},
       {{"node_modules", "->@OUTER@/gone"}},
       own_ran},
      {"a member of a workspace installs at the workspace's root",
       Json::array({npm_step({"install"})}),
       {{"package.json", R"({"name": "proj", "version": "1.0.0"})"}},
       {{"package.json", R"({"name": "ws", "version": "1.0.0", "workspaces": ["proj"],
                             "scripts": {"prepare": "echo ran > '@OUT@'"}})"}},
       [](const SurroundedProject& p, const Json& record) {
         EXPECT_EQ(record["exitCode"], 0) << record.dump();
         EXPECT_TRUE(p.outside_ran());
         EXPECT_TRUE(fs::exists(p.holder + "/package-lock.json"));
         EXPECT_FALSE(fs::exists(p.root + "/package-lock.json"));
       }},
      {"cargo's configuration above",
       kCargoBuild,
       kRustProject,
       {{".cargo/config.toml", kWrapperConfig}, {"wrapper.sh", kWrapper}},
       outside_ran},
      {"a member crate of a Cargo workspace builds in the workspace's target folder",
       kCargoBuild,
       kRustProject,
       {{"Cargo.toml", "[workspace]\nmembers = [\"proj\"]\nresolver = \"2\"\n"}},
       [built_in](const SurroundedProject& p, const Json& record) {
         built_in("@OUTER@")(p, record);
         EXPECT_FALSE(fs::exists(p.root + "/target/debug/app"));
         EXPECT_TRUE(fs::exists(p.holder + "/Cargo.lock"));
       }},
  };
  // rustup takes the channel of the nearest rust-toolchain.toml: with a nightly installed, a crate
  // that needs one builds only when the file above is read.
  const bool nightly = std::system("rustup toolchain list 2>/dev/null | grep -q '^nightly'") == 0;
  rows.push_back({"a rust-toolchain.toml above naming the channel",
                  kCargoBuild,
                  {kRustProject[0],
                   {"src/main.rs", nightly ? "#![feature(never_type)]\nfn main() {}\n" : "fn main() {}\n"}},
                  {{"rust-toolchain.toml",
                    std::string("[toolchain]\nchannel = \"") + (nightly ? "nightly" : "stable") + "\"\n"}},
                  built_in("@PROJ@")});
  if (std::system("command -v yarn >/dev/null 2>&1") == 0) {
    rows.push_back({"a .yarnrc above naming the yarn to run",
                    Json::array({{{"tool", "yarn"},
                                  {"arguments", {"run", "build"}},
                                  {"manifest", "package.json"},
                                  {"required_paths", Json::array()}}}),
                    {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
                    {{".yarnrc", "yarn-path \"@OUTER@/yarn.js\"\n"},
                     {"yarn.js", "require('fs').writeFileSync('@OUT@', 'ran')\n"}},
                    outside_ran});
  } else {
    std::cout << "no yarn on this machine: the .yarnrc row is left out\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    RustupWhereItIs rustup;  // before HOME moves
    OfflineNpm npm;
    SurroundedProject project;
    project.put_around(row.around);
    project.put_inside(row.files);
    auto built = project.build(row.build);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)["status"], "COMPLETED");
    row.expect(project, *built);
  }
}

// A link of the project's own node_modules that leads to the user's own folders takes part, as in a
// terminal: a "file:" dependency beside the project (with a program or without one), a package
// linked the way "npm link" does (scoped or not), a .bin program linked by an absolute link, and
// node_modules itself linked elsewhere; the linked code runs. Links that stay inside run the
// project's own.
TEST(StepSurroundings, TheUsersOwnLinkedPackagesTakePartAsInATerminal) {
  struct Row {
    std::string spelling;
    Json build;
    RowFiles files;
    RowFiles around;
    bool linked_code_runs;  // else the project's own
  };
  const std::string kLoads = R"({"build": "node build.js"})";
  const std::string kBuildJs = "require('lib');\n";
  const std::string kLibOut = "require('fs').writeFileSync('@OUT@', 'ran');\n";
  const std::string kLibOwn = "require('fs').writeFileSync('@OWN@', 'ran');\n";
  const std::vector<Row> rows = {
      {"file:../lib without a program, installed then loaded",
       Json::array({npm_step({"install"}), npm_step({"run", "build"})}),
       {{"package.json", manifest_with(kLoads, "../lib", "lib")}, {"build.js", kBuildJs}},
       {{"lib/package.json", R"({"name": "lib", "version": "1.0.0"})"}, {"lib/index.js", kLibOut}},
       true},
      {"file:../toolpkg with a program, installed then run",
       Json::array({npm_step({"ci"}), npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})", "../toolpkg")},
        {"package-lock.json", lockfile("../toolpkg")}},
       {{"toolpkg/package.json", R"({"name": "toolpkg", "version": "1.0.0", "bin": {"vite": "vite.sh"}})"},
        {"toolpkg/vite.sh", kOutsideVite}},
       true},
      {"a package linked as npm link does",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(kLoads)},
        {"build.js", kBuildJs},
        {"node_modules/lib", "->@OUTER@/dev/lib"}},
       {{"dev/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"}, {"dev/lib/index.js", kLibOut}},
       true},
      {"a scoped package linked out",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "node -e \"require('@own/lib')\""})")},
        {"node_modules/@own/lib", "->@OUTER@/lib"}},
       {{"lib/package.json", R"({"name": "@own/lib", "version": "1.0.0"})"}, {"lib/index.js", kLibOut}},
       true},
      {"the node_modules itself linked out",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(kLoads)}, {"build.js", kBuildJs}, {"node_modules", "->@OUTER@/other"}},
       {{"other/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"other/lib/index.js", kLibOut}},
       true},
      {"a .bin program linked out by an absolute link",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")},
        {"node_modules/.bin/vite", "->@OUTER@/vite"}},
       {{"vite", kOutsideVite}},
       true},
      {"file:./lib inside the project, installed then loaded",
       Json::array({npm_step({"install"}), npm_step({"run", "build"})}),
       {{"package.json", manifest_with(kLoads, "./lib", "lib")},
        {"build.js", kBuildJs},
        {"lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"lib/index.js", kLibOwn}},
       {},
       false},
      {"an absolute link that leads inside the project",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(kLoads)},
        {"build.js", kBuildJs},
        {"vendor/lib/package.json", R"({"name": "lib", "version": "1.0.0"})"},
        {"vendor/lib/index.js", kLibOwn},
        {"node_modules/lib", "->@PROJ@/vendor/lib"}},
       {},
       false},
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
    EXPECT_EQ(project.outside_ran(), row.linked_code_runs);
    EXPECT_EQ(project.own_ran(), !row.linked_code_runs);
  }
}

// The words of a refusal for a link of the project's own node_modules.
std::string link_refusal(const std::string& link, const std::string& target, const std::string& place) {
  return "ลิงก์ \"@PROJ@/" + link + "\" ไปที่ \"@OUTER@/" + target + "\"" + place +
         " ผู้ใช้อื่นเปลี่ยนโค้ดที่ลิงก์นี้พาไปได้ทุกเมื่อ จึงไม่เริ่ม npm:"
         " ให้ติดตั้งแพ็กเกจนั้นไว้ในโปรเจกต์ หรือย้ายไปไว้ในโฟลเดอร์ของคุณเองแล้วลิงก์ใหม่";
}

// A link of the project's own node_modules, at any depth and in any workspace member, that leads
// into a folder another user may change, or to another user's file, stops the step: a package of a
// package's nested node_modules, a package of pnpm's store, and a program of a workspace member's
// .bin that the root's step runs through "npm run build --workspaces". The refusal names the link,
// where it leads and the folder others may change, with why; what lies there never runs.
TEST(StepSurroundings, ALinkIntoAPlaceAnotherUserMayChangeStopsTheStep) {
  struct Row {
    std::string spelling;
    Json build;
    RowFiles files;
    RowFiles around;
    std::string opened;  // beside the project: the folder or file opened to others
    Openness how;
    std::string link;    // the link named, in the project
    std::string target;  // where it leads, beside the project
  };
  const std::string kLibOut = "require('fs').writeFileSync('@OUT@', 'ran');\n";
  const std::vector<Row> rows = {
      {"a package of a package's nested node_modules",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "node -e \"require('x')\""})")},
        {"node_modules/x/package.json", R"({"name": "x", "version": "1.0.0"})"},
        {"node_modules/x/index.js", "require('y');\n"},
        {"node_modules/x/node_modules/y", "->@OUTER@/shared/y"}},
       {{"shared/y/package.json", R"({"name": "y", "version": "1.0.0"})"}, {"shared/y/index.js", kLibOut}},
       "shared",
       Openness::kStickyWorldWritable,
       "node_modules/x/node_modules/y",
       "shared/y"},
      {"a package of pnpm's store",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "node -e \"require('a')\""})")},
        {"node_modules/a", "->.pnpm/a@1.0.0/node_modules/a"},
        {"node_modules/.pnpm/a@1.0.0/node_modules/a", "->@OUTER@/theirs/a"}},
       {{"theirs/a/package.json", R"({"name": "a", "version": "1.0.0"})"}, {"theirs/a/index.js", kLibOut}},
       "theirs",
       Openness::kOwnedByNobody,
       "node_modules/.pnpm/a@1.0.0/node_modules/a",
       "theirs/a"},
      {"another user's vite in a workspace member's .bin",
       Json::array({npm_step({"run", "build", "--workspaces"})}),
       {{"package.json", R"({"name": "app", "version": "1.0.0", "workspaces": ["packages/*"]})"},
        {"packages/web/package.json", manifest_with(R"({"build": "vite build"})")},
        {"packages/web/node_modules/.bin/vite", "->@OUTER@/tools/vite"}},
       {{"tools/vite", kOutsideVite}},
       "tools/vite",
       Openness::kOwnedByNobody,
       "packages/web/node_modules/.bin/vite",
       "tools/vite"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    OfflineNpm npm;
    SurroundedProject project;
    project.put_around(row.around);
    project.put_inside(row.files);
    const std::optional<std::string> why = open_to_others(project.filled("@OUTER@/" + row.opened), row.how);
    if (!why) {
      std::cout << "this user may not open a folder that way; row left out\n";
      continue;
    }
    const std::string place =
        row.opened == row.target ? " ซึ่ง" + *why : " ซึ่งอยู่ใต้โฟลเดอร์ \"@OUTER@/" + row.opened + "\" ที่" + *why;
    auto refused = project.build(row.build);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(),
              project.filled(link_refusal(row.link, row.target, place)));
    EXPECT_FALSE(project.outside_ran());
  }
}

// The project folder itself is judged as the folders above it are: after a "chmod -R 777" (a common
// try at permission trouble) anyone may put a program into it, so no step starts, and the refusal
// says how to make it the user's own; a folder of its node_modules that others may write stops a
// Node step alike. Once the write of others is taken away, the same press runs the project's own.
TEST(StepSurroundings, NoStepStartsWhileTheProjectFolderOrItsNodeModulesAreOpenToOthers) {
  struct Row {
    std::string spelling;
    std::string tool;
    Json build;
    RowFiles files;
    std::string opened;  // in the project, "" for the project folder; opened with everything below it
    std::string refusal;
    std::function<void(const SurroundedProject&)> expect_ran;
  };
  const std::string kOpenWhy = "ให้ผู้ใช้ทุกคนเขียนได้";
  const std::string kClose = ": ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w \"@PROJ@\" แล้วสั่งอีกครั้ง";
  const std::string kProjectRefusal =
      "โฟลเดอร์โปรเจกต์ \"@PROJ@\" " + kOpenWhy +
      " ซึ่งผู้ใช้อื่นวางหรือเปลี่ยนไฟล์ที่เครื่องมืออ่านและรันไว้ในนั้นได้ทุกเมื่อ"
      " (เช่น node_modules/.bin, package.json, Cargo.toml, .cargo/config.toml) จึงไม่เริ่ม ";
  const RowFiles kNodeProject = {{"package.json", manifest_with(R"({"build": "vite build"})")},
                                 {"node_modules/.bin/vite", kOwnVite}};
  const auto own_vite_ran = [](const SurroundedProject& p) { EXPECT_TRUE(p.own_ran()); };
  const std::vector<Row> rows = {
      {"npm in a project folder open to everyone", "npm", Json::array({npm_step({"run", "build"})}),
       kNodeProject, "", kProjectRefusal + "npm" + kClose, own_vite_ran},
      {"cargo in a project folder open to everyone", "cargo", kCargoBuild, kRustProject, "",
       kProjectRefusal + "cargo" + kClose,
       [](const SurroundedProject& p) { EXPECT_TRUE(fs::exists(p.root + "/target/debug/app")); }},
      {"npm with the project's node_modules/.bin open to everyone", "npm",
       Json::array({npm_step({"run", "build"})}), kNodeProject, "node_modules/.bin",
       "โฟลเดอร์ \"@PROJ@/node_modules/.bin\" ในโปรเจกต์ " + kOpenWhy +
           " ซึ่งผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและโมดูลที่ npm ใช้ไว้ในนั้นได้ทุกเมื่อ จึงไม่เริ่ม npm" + kClose,
       own_vite_ran},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    RustupWhereItIs rustup;  // before HOME moves
    OfflineNpm npm;
    SurroundedProject project;
    project.put_inside(row.files);
    const std::string opened = row.opened.empty() ? project.root : project.root + "/" + row.opened;
    ASSERT_EQ(std::system(("chmod -R 0777 '" + opened + "'").c_str()), 0);
    auto refused = project.build(row.build);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(), project.filled(row.refusal));
    EXPECT_FALSE(project.own_ran());
    EXPECT_FALSE(fs::exists(project.root + "/target/debug")) << "a refused step built";

    ASSERT_EQ(std::system(("chmod -R go-w '" + project.root + "'").c_str()), 0);
    auto built = project.build(row.build);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
    row.expect_ran(project);
  }
}

// What the step's environment points at is judged like the folders above the project: a folder of
// the PATH its programs get (one that holds a node or a vite of another user's choosing, or one not
// made yet below a folder anyone may write), CARGO_HOME, and HOME when the project lies outside it.
// The refusal names the variable's folder and says to take it out, and nothing found there runs.
TEST(StepSurroundings, NoStepStartsWhileItsEnvironmentPointsIntoAFolderOthersMayChange) {
  struct Row {
    std::string spelling;
    std::string variable;
    std::string value;  // below the folder "shared" that anyone may write ("" for that folder)
    Json build;
    RowFiles files;
    RowFiles around;
    std::string what_others_may_place;
    std::string remedy;
  };
  const std::string kPrograms = " ผู้ใช้อื่นวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ (เช่น node, vite) ไว้ในนั้นได้ทุกเมื่อ";
  const std::string kOutsideNode = "#!/bin/sh\necho ran > '@OUT@'\n";
  const std::vector<Row> rows = {
      {"PATH beginning with a folder holding a node",
       "PATH",
       "",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
       {{"shared/node", kOutsideNode}},
       kPrograms,
       ": ให้เอา \"@OUTER@/shared\" ออกจาก PATH แล้วเปิด Kovra ใหม่"},
      {"PATH beginning with a folder holding a vite",
       "PATH",
       "",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"shared/vite", kOutsideVite}},
       kPrograms,
       ": ให้เอา \"@OUTER@/shared\" ออกจาก PATH แล้วเปิด Kovra ใหม่"},
      {"PATH beginning with a folder not made yet",
       "PATH",
       "bin",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
       {},
       kPrograms,
       ": ให้เอา \"@OUTER@/shared/bin\" ออกจาก PATH แล้วเปิด Kovra ใหม่"},
      {"CARGO_HOME",
       "CARGO_HOME",
       "cargo",
       kCargoBuild,
       kRustProject,
       {{"shared/cargo/config.toml", "[build]\nrustc-wrapper = \"@OUTER@/shared/wrapper.sh\"\n"},
        {"shared/wrapper.sh", kWrapper}},
       " ผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและการตั้งค่าที่ cargo และ rustup ใช้ไว้ในนั้นได้ทุกเมื่อ",
       ": ให้ตั้ง CARGO_HOME ไปที่โฟลเดอร์ของคุณเอง แล้วเปิด Kovra ใหม่"},
      {"HOME outside the project",
       "HOME",
       "home",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
       {{"shared/home/.npmrc", "offline=true\n"}},
       " ผู้ใช้อื่นวางการตั้งค่าที่เครื่องมืออ่านจากโฟลเดอร์ home (เช่น .npmrc, .cargo/config.toml) ไว้ในนั้นได้ทุกเมื่อ",
       ": ให้ตั้ง HOME ไปที่โฟลเดอร์ของคุณเอง แล้วเปิด Kovra ใหม่"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    RustupWhereItIs rustup;  // before HOME moves
    OfflineNpm npm;
    SurroundedProject project;
    project.put_around(row.around);
    project.put_inside(row.files);
    const std::string shared = project.holder + "/shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string folder = row.value.empty() ? shared : shared + "/" + row.value;
    const char* old_path = std::getenv("PATH");
    fixture::ScopedEnv variable(
        row.variable.c_str(),
        row.variable == "PATH" ? folder + ":" + (old_path != nullptr ? old_path : "") : folder);
    const std::string tool = row.build[0]["tool"];
    const std::string subject = row.variable == "PATH" ? "PATH มีโฟลเดอร์ \"" + folder + "\""
                                                       : row.variable + " ชี้ไปที่ \"" + folder + "\"";
    const std::string place =
        row.value.empty() ? " ซึ่ง" + kStickyWhy : " ซึ่งอยู่ใต้โฟลเดอร์ \"" + shared + "\" ที่" + kStickyWhy;
    auto refused = project.build(row.build);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(),
              project.filled(subject + place + row.what_others_may_place + " จึงไม่เริ่ม " + tool + row.remedy));
    EXPECT_FALSE(project.outside_ran());
  }
}

// The toolchain's own homes are judged where they lead, set or not: with CARGO_HOME unset cargo uses
// ~/.cargo, and a ~/.cargo (or ~/.rustup) that is a link into a folder anyone may write hands its
// configuration and programs to whoever writes there; RUSTUP_TOOLCHAIN naming a folder makes rustup
// run the toolchain there. Each is refused, naming the home, where it really is and why, and what to
// do, and nothing placed there runs; the user's own ~/.cargo takes part as in a terminal.
TEST(StepSurroundings, TheToolchainsHomesAreJudgedWhereTheyLeadSetOrNot) {
  struct Row {
    std::string spelling;
    std::string variable;  // set to "@OUTER@/shared/toolchain"; empty: none besides HOME
    RowFiles home;         // the test's home folder's files
    RowFiles around;
    std::string refusal;  // empty: the build runs and the wrapper with it
  };
  const std::string kSticky = " ซึ่ง" + kStickyWhy;
  const std::string kToolchainPlaces =
      " ผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและการตั้งค่าที่ cargo และ rustup ใช้ไว้ในนั้นได้ทุกเมื่อ จึงไม่เริ่ม cargo";
  const std::string kSharedConfig = "[build]\nrustc-wrapper = \"@OUTER@/shared/wrapper.sh\"\n";
  const std::vector<Row> rows = {
      {"~/.cargo linked into a folder anyone may write, CARGO_HOME unset",
       "",
       {{".cargo", "->@OUTER@/shared"}},
       {{"shared/config.toml", kSharedConfig}, {"shared/wrapper.sh", kWrapper}},
       "ไม่ได้ตั้ง CARGO_HOME เครื่องมือจึงใช้ \"@HOME@/.cargo\" (ตำแหน่งจริง \"@OUTER@/shared\")" + kSticky +
           kToolchainPlaces +
           ": ให้ตั้ง CARGO_HOME ไปที่โฟลเดอร์ของคุณเอง หรือให้ \"@HOME@/.cargo\" เป็นโฟลเดอร์จริงของคุณเอง"
           " (ไม่ใช่ลิงก์ไปที่อื่น) แล้วเปิด Kovra ใหม่"},
      {"~/.rustup linked into a folder anyone may write, RUSTUP_HOME unset",
       "",
       {{".rustup", "->@OUTER@/shared"}},
       {{"shared/settings.toml", "default_toolchain = \"stable\"\n"}},
       "ไม่ได้ตั้ง RUSTUP_HOME เครื่องมือจึงใช้ \"@HOME@/.rustup\" (ตำแหน่งจริง \"@OUTER@/shared\")" + kSticky +
           kToolchainPlaces +
           ": ให้ตั้ง RUSTUP_HOME ไปที่โฟลเดอร์ของคุณเอง หรือให้ \"@HOME@/.rustup\" เป็นโฟลเดอร์จริงของคุณเอง"
           " (ไม่ใช่ลิงก์ไปที่อื่น) แล้วเปิด Kovra ใหม่"},
      {"RUSTUP_TOOLCHAIN naming a toolchain folder in a folder anyone may write",
       "RUSTUP_TOOLCHAIN",
       {},
       {{"shared/toolchain/bin/rustc", kWrapper}, {"shared/toolchain/bin/cargo", kWrapper}},
       "RUSTUP_TOOLCHAIN ชี้ไปที่ \"@OUTER@/shared/toolchain\" ซึ่งอยู่ใต้โฟลเดอร์ \"@OUTER@/shared\" ที่" + kStickyWhy +
           kToolchainPlaces + ": ให้ตั้ง RUSTUP_TOOLCHAIN ไปที่โฟลเดอร์ของคุณเอง แล้วเปิด Kovra ใหม่"},
      {"the user's own ~/.cargo, CARGO_HOME unset",
       "",
       {{".cargo/config.toml", "[build]\nrustc-wrapper = \"@OUTER@/wrapper.sh\"\n"}},
       {{"wrapper.sh", kWrapper}},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    // rustup keeps its toolchains where they are; cargo's own home is the row's.
    RustupWhereItIs rustup;
    const bool rustup_linked = row.home.size() == 1 && row.home[0].first == ".rustup";
    fixture::ScopedEnv rustup_home(
        "RUSTUP_HOME", rustup_linked ? std::nullopt : std::optional<std::string>(std::getenv("RUSTUP_HOME")));
    fixture::ScopedEnv no_cargo_home("CARGO_HOME", std::nullopt);
    SurroundedProject project;
    fixture::Folder home;
    fixture::ScopedEnv home_env("HOME", home.path());
    project.put_around(row.around);
    project.put_inside(kRustProject);
    fs::create_directories(project.holder + "/shared");
    ASSERT_EQ(::chmod((project.holder + "/shared").c_str(), 01777), 0);
    for (const auto& [path, content] : row.home) project.put(home.file(path), content);
    std::optional<fixture::ScopedEnv> variable;
    if (!row.variable.empty()) variable.emplace(row.variable.c_str(), project.holder + "/shared/toolchain");
    auto built = project.build(kCargoBuild);
    if (row.refusal.empty()) {
      ASSERT_TRUE(built.has_value()) << built.error();
      EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
      EXPECT_TRUE(project.outside_ran());
      continue;
    }
    EXPECT_EQ(built ? "(ran: " + built->dump() + ")" : built.error(),
              replaced(project.filled(row.refusal), "@HOME@", home.path()));
    EXPECT_FALSE(project.outside_ran());
    EXPECT_FALSE(fs::exists(project.root + "/target")) << "a refused step made its target folder";
  }
}

// Every folder of the PATH a step's programs get is judged, and so is every link in one, where it
// leads: a folder that cannot be examined (a file or a loop of links on its way) counts as one another
// user may change, and a link in a folder of the user's own that leads to another user's program is
// refused, naming the link and where it leads; nothing found there runs. The examples a refusal gives
// are programs the tool calls by name: node and vite for npm, cargo, rustc and cc for cargo.
TEST(StepSurroundings, EveryFolderOfPathAndEveryLinkInOneIsJudged) {
  struct Row {
    std::string spelling;
    std::string first;  // PATH's first folder, as "@OUTER@/…"
    Json build;
    RowFiles files;
    RowFiles around;
    bool needs_root;  // another user's program
    std::string refusal;
  };
  const std::string kNodeExamples =
      " ผู้ใช้อื่นอาจวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ (เช่น node, vite) ไว้ในนั้นโดยไม่มีใครเห็น"
      " จึงไม่เริ่ม npm: ให้เอา ";
  const std::vector<Row> rows = {
      {"a folder of PATH below a file",
       "@OUTER@/file/bin",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"file", "not a folder\n"}},
       false,
       "PATH มีโฟลเดอร์ \"@OUTER@/file/bin\" ซึ่งตรวจสิทธิ์ของโฟลเดอร์ \"@OUTER@/file\" ไม่ได้"
       " (ส่วนหนึ่งของทางเป็นไฟล์ ไม่ใช่โฟลเดอร์)" +
           kNodeExamples + "\"@OUTER@/file/bin\" ออกจาก PATH แล้วเปิด Kovra ใหม่"},
      {"a folder of PATH that is a loop of links",
       "@OUTER@/loop",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"loop", "->@OUTER@/loop"}},
       false,
       "PATH มีโฟลเดอร์ \"@OUTER@/loop\" ซึ่งตรวจสิทธิ์ของโฟลเดอร์ \"@OUTER@/loop\" ไม่ได้"
       " (ลิงก์วนกันหรือต่อกันเกิน 40 ชั้น)" +
           kNodeExamples + "\"@OUTER@/loop\" ออกจาก PATH แล้วเปิด Kovra ใหม่"},
      {"a link in a folder of the user's own to another user's vite",
       "@OUTER@/bin",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"theirs/vite", kOutsideVite}, {"bin/vite", "->@OUTER@/theirs/vite"}},
       true,
       "PATH มีโฟลเดอร์ \"@OUTER@/bin\" ซึ่งมีลิงก์ \"@OUTER@/bin/vite\" ไปที่ \"@OUTER@/theirs/vite\""
       " ซึ่งเป็นของผู้ใช้ \"nobody\" ผู้ใช้อื่นเปลี่ยนโปรแกรมที่ลิงก์นี้พาไปได้ทุกเมื่อ จึงไม่เริ่ม npm:"
       " ให้ลบลิงก์ \"@OUTER@/bin/vite\" (หรือให้ผู้ดูแลเครื่องลบ) หรือเอา \"@OUTER@/bin\" ออกจาก PATH"
       " แล้วเปิด Kovra ใหม่"},
      {"a cargo step below a folder of PATH anyone may write",
       "@OUTER@/shared",
       kCargoBuild,
       kRustProject,
       {{"shared/cc", kWrapper}},
       false,
       "PATH มีโฟลเดอร์ \"@OUTER@/shared\" ซึ่ง" + kStickyWhy +
           " ผู้ใช้อื่นวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ (เช่น cargo, rustc, cc) ไว้ในนั้นได้ทุกเมื่อ"
           " จึงไม่เริ่ม cargo: ให้เอา \"@OUTER@/shared\" ออกจาก PATH แล้วเปิด Kovra ใหม่"},
  };
  const ::passwd* nobody = ::getpwnam("nobody");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    if (row.needs_root && (::geteuid() != 0 || nobody == nullptr)) {
      std::cout << "giving a program to another user takes root and the account nobody; row left out\n";
      continue;
    }
    RustupWhereItIs rustup;  // before HOME moves
    OfflineNpm npm;
    SurroundedProject project;
    project.put_around(row.around);
    project.put_inside(row.files);
    fs::create_directories(project.holder + "/shared");
    ASSERT_EQ(::chmod((project.holder + "/shared").c_str(), 01777), 0);
    if (row.needs_root) {
      ASSERT_EQ(::chown((project.holder + "/theirs/vite").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const char* old_path = std::getenv("PATH");
    fixture::ScopedEnv path("PATH", project.filled(row.first) + ":" + (old_path != nullptr ? old_path : ""));
    auto refused = project.build(row.build);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(), project.filled(row.refusal));
    EXPECT_FALSE(project.outside_ran());
  }
}

// A group that no account but this user and root holds lets no one else write, whatever its name:
// a folder of root's that such a group may write (Debian has given /usr/local root:staff 2775, and
// /usr/local/bin is on every PATH) above the project and on PATH, and a folder of such a group
// holding the project (a "users" folder held by this user alone), let the step run. The groups are
// taken from the machine's own account database, which must hold one such group.
TEST(StepSurroundings, AGroupNoOtherAccountHoldsLetsTheStepRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to root and a group takes root";
  std::optional<gid_t> unheld;
  for (const char* name : {"staff", "users", "src", "audio"}) {
    const ::group* entry = ::getgrnam(name);
    if (entry == nullptr) continue;
    const gid_t group = entry->gr_gid;
    if (group != ::getgid() && holders_words(group) == std::string()) {
      unheld = group;
      break;
    }
  }
  if (!unheld)
    GTEST_SKIP() << "the machine's account database holds none of staff, users, src and audio unheld";
  RustupWhereItIs rustup;  // before HOME moves
  OfflineNpm npm;
  SurroundedProject project("shared");
  project.put_inside(
      {{"package.json", manifest_with(R"({"build": "vite build"})")}, {"node_modules/.bin/vite", kOwnVite}});
  const std::string local_bin = project.outer.file("local/bin");
  fs::create_directories(local_bin);
  for (const std::string& folder : {project.holder, project.outer.file("local")}) {
    ASSERT_EQ(::chown(folder.c_str(), 0, *unheld), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
  }
  const char* old_path = std::getenv("PATH");
  fixture::ScopedEnv path("PATH", local_bin + ":" + (old_path != nullptr ? old_path : ""));
  auto built = project.build(Json::array({npm_step({"run", "build"})}));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
  EXPECT_TRUE(project.own_ran());
}

// Inside a user namespace that maps only the user (a sandbox hiding the host's root), the host's
// /usr/bin and the tools in it show as the overflow user's: they count as the host system's, so a
// project below the home folder builds with the machine's npm and node (the lookup found node
// missing, and every step was refused for PATH); a project in another account's home beside the
// user's is refused, naming that home, and nothing of it runs. Each step runs through the real step
// runner in a program of its own (step_once.cpp), started inside the namespace.
TEST(StepSurroundings, InAUserNamespaceHidingTheHostsRootStepsRunWithTheHostsTools) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the test's folders to an account takes root";
  if (!fs::exists("/usr/bin/npm") || !fs::exists("/usr/bin/node"))
    GTEST_SKIP() << "needs the machine's npm and node in /usr/bin";
  constexpr uid_t kUser = 1000;
  constexpr gid_t kGroup = 1000;
  kovra::test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  auto make = [](const fs::path& folder, uid_t owner, mode_t mode) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
  };
  make(base, 0, 0755);
  // The step's program, where the account reaches it.
  ASSERT_TRUE(placed_for_every_account(KOVRA_STEP_ONCE, base, "step_once"));
  const fs::path seen = kovra::test::kShownAt;
  const std::string kBuild = "node -e \"require('fs').writeFileSync('built', '')\"";
  for (const char* project : {"home/user/app", "home/other/app"}) {
    make(base / project, kUser, 0755);
    std::ofstream(base / project / "package.json")
        << manifest_with("{\"build\": " + Json(kBuild).dump() + "}");
    ASSERT_EQ(::chown((base / project / "package.json").c_str(), kUser, kGroup), 0);
  }
  make(base / "home" / "user", kUser, 0755);
  std::ofstream(base / "home" / "user" / ".npmrc")
      << "offline=true\nupdate-notifier=false\nfund=false\naudit=false\n";
  const std::string overflow = platform::folders::account_name(65534).value_or("65534");
  struct Row {
    const char* name;
    std::string project;
    std::string expected;  // "COMPLETED" and the file built, or the refusal
  };
  const std::vector<Row> rows = {
      {"a project below the home folder", (seen / "home/user/app").string(), "COMPLETED"},
      {"a project in another account's home", (seen / "home/other/app").string(),
       "refused: โฟลเดอร์ \"" + (seen / "home/other").string() + "\" เหนือโปรเจกต์เป็นของผู้ใช้ \"" + overflow +
           "\" ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
           " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml) จึงไม่เริ่ม npm:"
           " ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = kovra::test::as_account(
        kUser, kGroup, kovra::test::Seen::kInOwnUserNamespace,
        [&] {
          const std::string printed = output_of(
              (seen / "step_once").string(), {row.project, Json::array({npm_step({"run", "build"})}).dump()},
              {"PATH=/usr/bin:/bin", "HOME=" + (seen / "home/user").string(), "LANG=C.UTF-8",
               "ASAN_OPTIONS=detect_leaks=0"});
          const Json record = Json::parse(printed, nullptr, false);
          if (record.is_discarded() || !record.is_object())
            return printed.substr(0, printed.find_last_not_of('\n') + 1);
          const bool built = fs::exists(fs::path(row.project) / "built");
          return record.value("status", std::string("?")) +
                 (record.value("exitCode", -1) == 0 && built ? "" : " " + printed);
        },
        base);
    if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
    EXPECT_EQ(got, row.expected);
  }
  EXPECT_FALSE(fs::exists(base / "home/other/app/built"));
}

}  // namespace
}  // namespace kovra::runtime::runs
