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

#include "platform/folders/access_test_support.hpp"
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

}  // namespace
}  // namespace kovra::runtime::runs
