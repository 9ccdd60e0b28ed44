// Projects that lack what their steps need, through the desktop's commands against the full-turn
// scenario. A freshly cloned Node project whose node_modules lacks the packages its package.json
// names is not called ready: the panel's decision and the tool check say why, the check offers the
// install, which runs as a step of its own through the real step runner (npm install, then npm ci
// once a lockfile exists; offline: the package is a folder inside the project) and leaves its
// receipt, and the Build then runs. A script calling a program the machine lacks is named by the
// check, with the way to get a package manager. A Cargo workspace root runs the one program its
// member crates hold, and when cargo cannot choose, says which crates have one; a library whose
// manifest names its source at the root is told as a package, not a workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/files/testdata/temp_project.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/run_answers.hpp"
#include "tests/fixture_service/sample_projects.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;

class MissingTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start().has_value());
    fixture::serve_full_turn(service);
  }

  // Lays the files out in a fresh project folder and opens it as the page does.
  void open(const std::vector<std::pair<std::string, std::string>>& files) {
    page.reset();
    project = std::make_unique<runtime::testing::TempProject>();
    for (const auto& [path, text] : files) project->write(path, text);
    page = std::make_unique<ChatPage>(service.origin(), project->outside() / "memory");
    page->open_project(project->root());
  }

  std::pair<bool, Json> call(const std::string& command, Json args) {
    const std::uint64_t id = ++calls;
    if (args.contains("onEvent")) args["onEvent"] = Json{{"__kovraChannel", id}};
    return page->call(id, command, std::move(args));
  }

  Json decision() {
    auto [decided, reply] = call("runtime_ui_decision", {{"projectId", page->project_id()}});
    EXPECT_TRUE(decided) << reply.dump();
    return reply;
  }

  Json requirements(const std::string& action, bool pipeline = false) {
    auto [checked, reply] = call("check_runtime_requirements", {{"projectId", page->project_id()},
                                                                {"action", action},
                                                                {"args", Json::array()},
                                                                {"hasInput", false},
                                                                {"pipeline", pipeline}});
    EXPECT_TRUE(checked) << reply.dump();
    return reply;
  }

  // One step as the panel starts it (with `install`, the dependency install the user chose): its
  // result and the output it printed.
  std::pair<Json, std::string> run(const std::string& action, bool install = false) {
    last_run = core::new_uuid_v4();
    Json args = {{"runId", last_run},  {"projectId", page->project_id()},
                 {"action", action},   {"args", Json::array()},
                 {"inputId", nullptr}, {"onEvent", nullptr}};
    if (install) args["installDependencies"] = true;
    auto [ran, result] = call("start_runtime", std::move(args));
    EXPECT_TRUE(ran) << result.dump();
    std::string output;
    std::lock_guard lock(page->mutex);
    for (const Json& message : page->channel_messages[calls])
      if (message["kind"] == "output") output += message["text"].get<std::string>();
    return {result, output};
  }

  fixture::FixtureService service;
  std::unique_ptr<runtime::testing::TempProject> project;
  std::unique_ptr<ChatPage> page;
  std::uint64_t calls = 0;
  std::string last_run;  // the id of the last step run() started
};

const std::vector<std::pair<std::string, std::string>> kFreshClone = {
    {"package.json",
     R"({"name": "fresh-clone", "version": "1.0.0", "private": true,)"
     R"( "scripts": {"build": "node build.js", "test": "kovra-absent-tool --check", "start": "node build.js"},)"
     R"( "devDependencies": {"greet": "file:vendor/greet"}})"},
    {"build.js", "const greet = require(\"greet\");\nconsole.log(greet(\"Kovra\"));\n"},
    {"vendor/greet/package.json", R"({"name": "greet", "version": "1.0.0", "main": "index.js"})"},
    {"vendor/greet/index.js", "module.exports = (name) => \"hello \" + name;\n"}};

const std::string kGreetMissing = "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 1 รายการ: greet";

TEST_F(MissingTools, AFreshNodeCloneIsToldWhatItLacksAndInstallsItAsAStepOfItsOwn) {
  open(kFreshClone);
  // Every step stays pressable: a press opens the install, as for a Python project's requirements.
  Json decided = decision();
  EXPECT_EQ(decided["actions"], Json::parse(R"({"build": true, "test": true, "run": true, "pipeline": true,
                                                "clear_output": true})"));
  EXPECT_EQ(
      decided["message"],
      "ต้องติดตั้ง dependencies ก่อน · กด Build/Test/Run เพื่อเปิดหน้าติดตั้งของโปรเจกต์ Node.js · " + kGreetMissing);

  const Json guidance = {
      {"packages",
       Json::array(
           {{{"name", "greet"}, {"required_version", "file:vendor/greet"}, {"section", "devDependencies"}}})},
      {"project_target", "node_modules"},
      {"version_policy",
       "ยังไม่มี lockfile · npm install เลือกรุ่นตามช่วงใน package.json และเขียน package-lock.json ลงในโปรเจกต์"}};
  for (const auto& [action, pipeline] : std::vector<std::pair<std::string, bool>>{
           {"build", false}, {"test", false}, {"run", false}, {"run", true}}) {
    SCOPED_TRACE(action + (pipeline ? " (pipeline)" : ""));
    Json reply = requirements(action, pipeline);
    EXPECT_EQ(reply["ready"], false) << reply.dump();
    EXPECT_EQ(reply["install_available"], true) << reply.dump();
    // While the packages are missing, a program they may bring is not named yet.
    EXPECT_EQ(
        reply["message"],
        kGreetMissing + " · กด ติดตั้ง dependencies อัตโนมัติ เพื่อรัน npm install ในโฟลเดอร์โปรเจกต์ก่อน Build/Test/Run")
        << reply.dump();
    EXPECT_EQ(reply["installation_guidance"], guidance) << reply.dump();
    EXPECT_EQ(reply["missing_tools"], Json::array()) << reply.dump();
  }

  // A Build pressed anyway fails for want of the package: no repair of the code is offered for that,
  // the install still is.
  auto [failed, missing] = run("build");
  ASSERT_EQ(failed["exitCode"], 1) << missing;
  EXPECT_NE(missing.find("Cannot find module 'greet'"), std::string::npos) << missing;
  auto [asked, after_failure] =
      call("runtime_ui_decision",
           {{"projectId", page->project_id()}, {"runId", last_run}, {"outputComplete", true}});
  ASSERT_TRUE(asked) << after_failure.dump();
  EXPECT_EQ(after_failure["fix_error"]["available"], false) << after_failure.dump();
  EXPECT_EQ(after_failure["repair_required"], false) << after_failure.dump();
  EXPECT_EQ(after_failure["steps"]["build"], "error") << after_failure.dump();
  EXPECT_EQ(after_failure["message"], decided["message"]) << after_failure.dump();

  // The install, through the real step runner: npm installs the package, the receipt is left.
  auto [installed, said] = run("build", /*install=*/true);
  ASSERT_EQ(installed["status"], "COMPLETED") << installed.dump() << said;
  ASSERT_EQ(installed["exitCode"], 0) << said;
  EXPECT_TRUE(project->exists("node_modules/greet/package.json"));
  EXPECT_TRUE(project->exists("package-lock.json"));
  EXPECT_EQ(project->read("node_modules/.kovra-dependencies.json").size(), 71u);

  EXPECT_EQ(requirements("build")["ready"], true);
  EXPECT_EQ(decision()["message"], "พร้อม Build/Test/Run ของโปรเจกต์ Node.js");
  // Now the test script's own program is told: the install did not bring it.
  Json test = requirements("test");
  EXPECT_EQ(test["ready"], false) << test.dump();
  EXPECT_EQ(test["install_available"], false) << test.dump();
  EXPECT_EQ(test["message"],
            "script test เรียก kovra-absent-tool ซึ่งไม่พบในเครื่องนี้และใน node_modules/.bin · "
            "เพิ่มแพ็กเกจที่มีคำสั่งนี้ใน devDependencies ของ package.json หรือติดตั้งคำสั่งนี้ในเครื่อง แล้วกด ตรวจอีกครั้ง")
      << test.dump();
  EXPECT_EQ(test["missing_tools"],
            Json::parse(R"([{"id": "kovra-absent-tool", "name": "kovra-absent-tool"}])"));

  auto [built, output] = run("build");
  EXPECT_EQ(built["status"], "COMPLETED") << built.dump();
  EXPECT_EQ(built["exitCode"], 0) << output;
  EXPECT_NE(output.find("hello Kovra"), std::string::npos) << output;

  // The lockfile the install wrote makes the next install npm ci.
  fs::remove_all(project->path("node_modules"));
  Json again = requirements("build");
  EXPECT_EQ(again["message"],
            kGreetMissing + " · กด ติดตั้ง dependencies อัตโนมัติ เพื่อรัน npm ci ในโฟลเดอร์โปรเจกต์ก่อน Build/Test/Run")
      << again.dump();
  EXPECT_EQ(again["installation_guidance"]["version_policy"],
            "npm ci ติดตั้งทุกแพ็กเกจตามรุ่นใน package-lock.json โดยไม่แก้ package.json หรือ lockfile");
  auto [reinstalled, npm_said] = run("build", /*install=*/true);
  EXPECT_EQ(reinstalled["exitCode"], 0) << npm_said;
  EXPECT_TRUE(project->exists("node_modules/greet/package.json"));
  EXPECT_EQ(requirements("build")["ready"], true);
}

// The check-only answer for hand-made facts of a Node project's scripts: a package manager the machine
// lacks is named with the command that installs it for this user alone, whether or not packages are
// missing too; another program is named only once the packages are installed; a step whose scripts
// call nothing missing stays ready.
TEST(MissingToolsAnswers, AProgramAStepsScriptCallsIsNamedWhenTheMachineLacksIt) {
  const Json pnpm = {{"id", "pnpm"},
                     {"name", "pnpm"},
                     {"installation",
                      {{"version", "9.1.0"},
                       {"source_url", "https://pnpm.io/installation"},
                       {"source_label", "pnpm.io"},
                       {"target", "~/.local/bin"}}},
                     {"install_command", "npm install --global --prefix ~/.local pnpm@9.1.0"}};
  const Json yarn = {{"id", "yarn"},
                     {"name", "yarn"},
                     {"installation",
                      {{"version", "ล่าสุด"},
                       {"source_url", "https://yarnpkg.com/getting-started/install"},
                       {"source_label", "yarnpkg.com"},
                       {"target", "~/.local/bin"}}},
                     {"install_command", "npm install --global --prefix ~/.local yarn"}};
  const std::string pnpm_said =
      "script test เรียก pnpm ซึ่งไม่พบในเครื่องนี้และใน node_modules/.bin · ติดตั้ง pnpm ตามคำสั่งด้านล่าง แล้วกด ตรวจอีกครั้ง";
  const struct {
    const char* name;
    std::string action;
    bool pipeline;
    Json missing_packages;
    Json missing_programs;
    std::string package_manager;
    bool ready;
    std::string message;
    Json tools;
  } cases[] = {
      {"Test calling pnpm", "test", false, Json::array(),
       Json::parse(R"([{"program": "pnpm", "script": "test"}])"), "pnpm@9.1.0+sha512.abc", false, pnpm_said,
       Json::array({pnpm})},
      {"Build, whose scripts lack nothing", "build", false, Json::array(),
       Json::parse(R"([{"program": "pnpm", "script": "test"}])"), "pnpm@9.1.0", true, "", Json::array()},
      {"the pipeline, whose Test calls pnpm", "run", true, Json::array(),
       Json::parse(R"([{"program": "pnpm", "script": "test"}])"), "pnpm@9.1.0", false, pnpm_said,
       Json::array({pnpm})},
      {"packages missing: pnpm named, unbuild left to the install", "test", false, Json({"unbuild"}),
       Json::parse(R"([{"program": "unbuild", "script": "pretest"}, {"program": "pnpm", "script": "test"}])"),
       "pnpm@9.1.0", false,
       "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 1 รายการ: unbuild · กด ติดตั้ง dependencies อัตโนมัติ "
       "เพื่อรัน npm install ในโฟลเดอร์โปรเจกต์ก่อน Build/Test/Run · " +
           pnpm_said,
       Json::array({pnpm})},
      {"a post script calling yarn, no version pinned", "build", false, Json::array(),
       Json::parse(R"([{"program": "yarn", "script": "postbuild"}])"), "", false,
       "script postbuild เรียก yarn ซึ่งไม่พบในเครื่องนี้และใน node_modules/.bin · ติดตั้ง yarn ตามคำสั่งด้านล่าง "
       "แล้วกด ตรวจอีกครั้ง",
       Json::array({yarn})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json node = {{"package", Json::object()}, {"locked_dependencies", Json::object()}};
    if (!c.package_manager.empty()) node["package"]["packageManager"] = c.package_manager;
    const Json request = {
        {"check_only", true},
        {"action", c.action},
        {"pipeline", c.pipeline},
        {"current_files", Json::parse(R"([{"path": "package.json", "content_hash": "sha256:0"}])")},
        {"runtime_facts",
         {{"observations",
           {{"node", node},
            {"static_manifest",
             {{"package",
               {{"scripts", {{"build", "tsc"}, {"test", "pnpm vitest"}, {"start", "node ."}}},
                {"devDependencies", {{"unbuild", "^2"}}}}},
              {"missing_packages", c.missing_packages},
              {"missing_programs", c.missing_programs}}}}}}}};
    Json record = fixture::runtime_answer(request);
    EXPECT_EQ(record["ready"], c.ready) << record.dump();
    if (!c.ready) {
      EXPECT_EQ(record["message"], c.message) << record.dump();
    }
    EXPECT_EQ(record["missing_tools"], c.tools) << record.dump();
    EXPECT_EQ(record["install_available"], !c.missing_packages.empty()) << record.dump();
  }
}

// npm installs with --ignore-scripts, which skips the project's own lifecycle scripts too: where the
// root package.json has some, or workspaces (whose `prepare` often compiles them), the install offer
// and the install's question say what will not run and what to do; a project with neither is told
// nothing more (see the fresh clone above).
TEST(MissingToolsAnswers, AnInstallThatSkipsTheProjectsOwnScriptsSaysSo) {
  const std::string missing =
      "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ 1 รายการ: uvu · กด ติดตั้ง dependencies อัตโนมัติ เพื่อรัน npm "
      "install ในโฟลเดอร์โปรเจกต์ก่อน Build/Test/Run";
  const std::string what_to_do =
      " · ถ้าโปรเจกต์ต้อง compile ด้วย script เหล่านี้ก่อน Build/Test/Run ให้เรียกคำสั่งนั้นจาก script build หรือ pretest "
      "ใน package.json";
  const std::string skipped = "การติดตั้งนี้ไม่รัน lifecycle scripts ทั้งของแพ็กเกจและของโปรเจกต์เอง จึงไม่รัน ";
  const struct {
    const char* name;
    Json package;
    std::string said;
  } cases[] = {
      {"a root whose prepare compiles it",
       {{"scripts", {{"prepare", "tsc -b"}, {"postinstall", "node setup.js"}, {"test", "uvu"}}}},
       skipped + "script postinstall, prepare ใน package.json" + what_to_do},
      {"an npm workspaces root",
       {{"workspaces", {"packages/*"}}, {"scripts", {{"test", "npm test --workspaces"}}}},
       skipped + "script prepare ของแต่ละ workspace" + what_to_do},
      {"a workspaces root with a prepare of its own",
       {{"workspaces", {"packages/*"}}, {"scripts", {{"prepare", "tsc -b"}, {"test", "uvu"}}}},
       skipped + "script prepare ใน package.json และ script prepare ของแต่ละ workspace" + what_to_do},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest = {
        {"package", c.package}, {"missing_packages", {"uvu"}}, {"missing_programs", Json::array()}};
    manifest["package"]["devDependencies"] = {{"uvu", "^0.5"}};
    Json request = {
        {"check_only", true},
        {"action", "test"},
        {"pipeline", false},
        {"current_files", Json::parse(R"([{"path": "package.json", "content_hash": "sha256:0"}])")},
        {"runtime_facts",
         {{"observations",
           {{"node", {{"package", Json::object()}, {"locked_dependencies", Json::object()}}},
            {"static_manifest", manifest}}}}}};
    const Json offer = fixture::runtime_answer(request);
    EXPECT_EQ(offer["install_available"], true) << offer.dump();
    EXPECT_EQ(offer["message"], missing + " · " + c.said) << offer.dump();

    request.erase("check_only");
    request["install_dependencies"] = true;
    const Json grant = fixture::runtime_answer(request);
    const std::string question = grant.value("consent_message", "");
    EXPECT_TRUE(question.ends_with(" · " + c.said)) << grant.dump();
    EXPECT_EQ(grant["operations"][0]["arguments"][1], "--ignore-scripts") << grant.dump();
  }
}

const std::string kMemberProgram = "fn main() {\n    println!(\"hello from m\");\n}\n";

std::string crate(const std::string& name) {
  return "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
}

// A Cargo workspace whose root has no package of its own: `cargo run` there starts the one program
// its member crates hold, so Run is offered and runs it; with none, or with several for cargo to
// choose from, Run is left off saying so and naming the crates that have a program. A root library
// package runs only its own program, and the crates that have one are named beside its reason, also
// where its manifest names its source at the root (no src/).
TEST_F(MissingTools, ACargoWorkspaceRootRunsItsOneMemberProgramOrSaysWhichCratesHaveOne) {
  const std::string workspace = "[workspace]\nmembers = [\"crates/*\"]\nresolver = \"2\"\n";
  const std::string no_root_bin =
      "Cargo crate นี้ไม่มี bin target ให้ cargo run · เพิ่ม src/main.rs ที่มี fn main() (หรือไฟล์ใน src/bin/) แล้วจึง Run "
      "ได้";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool run;
    std::string message;
  } cases[] = {
      {"one member program beside a library",
       {{"Cargo.toml", workspace},
        {"crates/m/Cargo.toml", crate("m")},
        {"crates/m/src/main.rs", kMemberProgram},
        {"crates/l/Cargo.toml", crate("l")},
        {"crates/l/src/lib.rs", "pub fn f() {}\n"}},
       true,
       "พร้อม Build/Test/Run ของโปรเจกต์ Rust"},
      {"two members with programs",
       {{"Cargo.toml", workspace},
        {"crates/a/Cargo.toml", crate("a")},
        {"crates/a/src/main.rs", kMemberProgram},
        {"crates/b/Cargo.toml", crate("b")},
        {"crates/b/src/bin/tool.rs", kMemberProgram}},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Rust · Run: Cargo.toml ที่ root เป็น workspace ที่ไม่มี package ของตัวเอง "
       "และมีโปรแกรมมากกว่าหนึ่งให้ cargo run จึงเลือกเองไม่ได้ · crate ที่มีโปรแกรม: crates/a, crates/b · "
       "เปิดโฟลเดอร์ของ crate ที่ต้องการเป็นโปรเจกต์เพื่อ Run"},
      {"members without a program",
       {{"Cargo.toml", workspace},
        {"crates/l/Cargo.toml", crate("l")},
        {"crates/l/src/lib.rs", "pub fn f() {}\n"}},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Rust · Run: Cargo.toml ที่ root เป็น workspace ที่ไม่มี package ของตัวเอง "
       "และไม่มี crate ใดมีโปรแกรม (src/main.rs หรือไฟล์ใน src/bin/) ให้ cargo run · "
       "เพิ่ม src/main.rs ที่มี fn main() ใน crate ที่ต้องการ Run"},
      {"a root library package with a member program",
       {{"Cargo.toml", crate("root") + "\n" + workspace},
        {"src/lib.rs", "pub fn f() {}\n"},
        {"crates/m/Cargo.toml", crate("m")},
        {"crates/m/src/main.rs", kMemberProgram}},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Rust · Run: " + no_root_bin +
           " · crate อื่นในโปรเจกต์ที่มีโปรแกรม: crates/m (cargo run ที่ root รันเฉพาะโปรแกรมของ package ที่ root: "
           "เปิดโฟลเดอร์ของ crate นั้นเป็นโปรเจกต์เพื่อ Run)"},
      {"a root library naming lib.rs at the root, with a member program",
       {{"Cargo.toml", crate("root") + "\n[lib]\npath = \"lib.rs\"\n\n" + workspace},
        {"lib.rs", "pub fn f() {}\n"},
        {"crates/m/Cargo.toml", crate("m")},
        {"crates/m/src/main.rs", kMemberProgram}},
       false,
       "พร้อม Build/Test ของโปรเจกต์ Rust · Run: " + no_root_bin +
           " · crate อื่นในโปรเจกต์ที่มีโปรแกรม: crates/m (cargo run ที่ root รันเฉพาะโปรแกรมของ package ที่ root: "
           "เปิดโฟลเดอร์ของ crate นั้นเป็นโปรเจกต์เพื่อ Run)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.files);
    Json decided = decision();
    EXPECT_EQ(decided["actions"]["run"], c.run) << decided.dump();
    EXPECT_EQ(decided["actions"]["pipeline"], c.run) << decided.dump();
    EXPECT_EQ(decided["message"], c.message) << decided.dump();
    Json checked = requirements("run");
    EXPECT_EQ(checked["ready"], c.run) << checked.dump();
    if (!c.run) {
      EXPECT_NE(c.message.find(checked["message"].get<std::string>()), std::string::npos) << checked.dump();
      continue;
    }
    auto [ran, output] = run("run");
    EXPECT_EQ(ran["status"], "COMPLETED") << ran.dump() << output;
    EXPECT_EQ(ran["exitCode"], 0) << output;
    EXPECT_NE(output.find("hello from m"), std::string::npos) << output;
  }
}

// A library crate whose manifest names its one source at the root (`[lib] path = "lib.rs"`, no src/,
// as rust-fnv is laid out) is a package, not the root of a workspace: Run says the crate has no
// program, and Build and Test run with cargo.
TEST_F(MissingTools, ALibraryNamingItsSourceAtTheRootIsToldAsAPackageAndBuildsAndTests) {
  open(fixture::sample_root_library_crate());
  const Json decided = decision();
  EXPECT_EQ(decided["actions"]["build"], true) << decided.dump();
  EXPECT_EQ(decided["actions"]["test"], true) << decided.dump();
  EXPECT_EQ(decided["actions"]["run"], false) << decided.dump();
  EXPECT_EQ(
      decided["message"],
      "พร้อม Build/Test ของโปรเจกต์ Rust · Run: Cargo crate นี้ไม่มี bin target ให้ cargo run · เพิ่ม src/main.rs "
      "ที่มี fn main() (หรือไฟล์ใน src/bin/) แล้วจึง Run ได้")
      << decided.dump();
  auto [built, build_output] = run("build");
  EXPECT_EQ(built["status"], "COMPLETED") << built.dump() << build_output;
  EXPECT_EQ(built["exitCode"], 0) << build_output;
  auto [tested, test_output] = run("test");
  EXPECT_EQ(tested["exitCode"], 0) << test_output;
  EXPECT_NE(test_output.find("test tests::one_letter ... ok"), std::string::npos) << test_output;
}

}  // namespace
}  // namespace kovra::app::testing
