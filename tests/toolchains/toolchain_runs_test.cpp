// Build and Run of small real projects with the machine's own toolchains, from the operations a
// service sends to the messages on the page's channel: g++ for a C++ project (Build in the step
// runner, then a Run fed input lines), npm for a Node project (offline, its cache in the test's own
// folder, no dependency to fetch). The projects live in projects/ beside this file and are copied
// into a scratch folder, since a Build writes into them.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/runs/program_input.hpp"
#include "runtime/runs/records.hpp"
#include "runtime/runs/step_runner.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using core::Json;
using process::Action;
using process::RunResult;
using process::RunStatus;

// A fixture project copied into a scratch folder, or into a folder `below` it, and opened as the
// Project Space.
struct CopiedProject {
  fixture::Folder folder;
  std::string root;
  ProjectSpace space;

  explicit CopiedProject(const std::string& name, const std::string& below = "")
      : root(below.empty() ? folder.path() : folder.file(below)), space(open(root, name)) {}

  static ProjectSpace open(const std::string& root, const std::string& name) {
    fs::create_directories(root);
    fs::copy(fs::path(KOVRA_RUN_PROJECTS) / name, root, fs::copy_options::recursive);
    auto space = open_project_root(root);
    EXPECT_TRUE(space.has_value()) << space.error();
    return std::move(space).value();
  }

  // The check the service's operations go through before anything starts.
  process::RunCommand checked(Action action, const Json& operations,
                              std::vector<std::string> arguments = {}) const {
    auto read = operations_from_value(operations);
    EXPECT_TRUE(read.has_value()) << read.error();
    auto command = process::validate_executor_request(space, action, std::move(arguments), std::nullopt,
                                                      read.value_or(std::vector<Operation>{}));
    EXPECT_TRUE(command.has_value()) << command.error();
    return std::move(command).value();
  }

  // What the step runner compares before each step: the project as the service saw it.
  StepChecks checks() const {
    auto scan = scan_project_space(space);
    EXPECT_TRUE(scan.has_value()) << scan.error();
    auto facts = process::collect_runtime_facts(space);
    EXPECT_TRUE(facts.has_value()) << facts.error();
    return StepChecks{space, {}, scan->manifest, Json::object(), Json{{"runtime_facts", *facts}}};
  }
};

// The page's side of a run: every message as it came, in order.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> messages;
  RunEventSink sink;

  Page() {
    sink.emitter =
        std::make_shared<RunOutputEmitter>("0b6f2d4e-8c1a-4f3e-9d2b-5a7c6e1f0a93", [this](const Json& m) {
          std::lock_guard lock(mutex);
          messages.push_back(m);
          changed.notify_all();
          return true;
        });
  }

  void wait_for_phase(const std::string& name) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      for (const Json& m : messages)
        if (m["kind"] == "phase" && m["text"] == name) return true;
      return false;
    });
  }

  std::vector<std::string> phases() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Json& m : messages)
      if (m["kind"] == "phase") out.push_back(m["text"]);
    return out;
  }

  // The output of one stream, joined in the order of the messages.
  std::string stream(const std::string& name) {
    std::lock_guard lock(mutex);
    std::string out;
    for (const Json& m : messages)
      if (m["kind"] == "output" && m["stream"] == name) out += m["text"].get<std::string>();
    return out;
  }

  // Every message of this run, numbered from 0 without a gap.
  void expect_numbered_in_order() {
    std::lock_guard lock(mutex);
    for (std::size_t n = 0; n < messages.size(); ++n) {
      EXPECT_EQ(messages[n]["runId"], "0b6f2d4e-8c1a-4f3e-9d2b-5a7c6e1f0a93");
      EXPECT_EQ(messages[n]["sequence"], n);
    }
  }
};

// The result as the start command replies with it and the run's record keeps it.
Json result_record(const RunResult& result) { return Json::parse(serialize_run_result(result)); }

std::vector<PlannedStep> one_step(Action action, process::RunCommand request) {
  std::vector<PlannedStep> steps;
  steps.push_back(PlannedStep{action, std::move(request)});
  return steps;
}

const Json kCppRequired = {"greet.cpp", "include/greet.hpp", "main.cpp"};

TEST(ToolchainRuns, ACppProjectIsBuiltWithGxxAndItsRunReadsTheInputLines) {
  CopiedProject project("cpp");
  const Json build = Json::array({{{"tool", "cpp-build"},
                                   {"arguments", Json::array()},
                                   {"manifest", "greet.cpp"},
                                   {"required_paths", kCppRequired}}});
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;

  Page build_page;
  build_page.sink.run_output_count = 0;  // the steps of a sequence share the run's budget
  StepRunContext context{build_page.sink, stdin_slot};
  auto built = run_pipeline_steps(one_step(Action::Build, project.checked(Action::Build, build)), stop,
                                  project.checks(), context);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->status, RunStatus::Completed);
  EXPECT_EQ(built->exit_code, 0) << build_page.stream("stderr");
  EXPECT_EQ(build_page.phases(), (std::vector<std::string>{"build_running", "running", "build_success"}));
  EXPECT_NE(build_page.stream("stderr").find("unused_on_purpose"), std::string::npos);  // g++'s warning
  EXPECT_EQ(built->stderr_bytes, build_page.stream("stderr").size());
  build_page.expect_numbered_in_order();
  ASSERT_TRUE(fs::is_regular_file(project.folder.file("target/kovra-app")));

  // The Run starts what the Build wrote; the lines the user sends reach it while it runs.
  const Json run = Json::array({{{"tool", "cpp-run"},
                                 {"arguments", {"main.cpp", "$USER_ARGUMENTS"}},
                                 {"manifest", "greet.cpp"},
                                 {"required_paths", kCppRequired}}});
  Page run_page;
  std::expected<RunResult, std::string> ran = std::unexpected("not ended");
  std::thread runner(
      [&] { ran = execute_run_request(project.checked(Action::Run, run), stop, stdin_slot, run_page.sink); });
  run_page.wait_for_phase("running");
  for (std::string_view line : {"first", "ไทย second"}) EXPECT_TRUE(write_program_input(stdin_slot, line));
  EXPECT_TRUE(write_program_input(stdin_slot, std::nullopt));  // end of input
  runner.join();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(run_page.stream("stdout"), "hello from the fixture\nline 1: first\nline 2: ไทย second\n");
  EXPECT_EQ(run_page.stream("stderr"), "read 2 lines\n");
  run_page.expect_numbered_in_order();

  // The program's own exit code is its result; a code other than 0 is no failure of the run.
  const Json record = result_record(*ran);
  EXPECT_EQ(record["status"], "COMPLETED");
  EXPECT_EQ(record["exitCode"], 2);
  EXPECT_EQ(record["stdoutBytes"], run_page.stream("stdout").size());
  EXPECT_EQ(record["stderrBytes"], 13);
  EXPECT_EQ(record["encodingReplacements"], 0);
}

// npm reads its settings from the user's folder (HOME is one of the variables a child receives):
// offline, its cache in the test's folder, no update check.
struct OfflineNpm {
  fixture::Folder home;
  fixture::ScopedEnv env{"HOME", home.path()};
  OfflineNpm() {
    home.write(".npmrc", "offline=true\ncache=" + home.file("npm-cache") +
                             "\nupdate-notifier=false\nfund=false\naudit=false\n");
  }
};

TEST(ToolchainRuns, ANodeProjectIsBuiltWithNpmOfflineFromItsLocalCache) {
  OfflineNpm npm;
  CopiedProject project("node");
  const Json build = Json::array({{{"tool", "npm"},
                                   {"arguments", {"run", "build"}},
                                   {"manifest", "package.json"},
                                   {"required_paths", {"build.js", "package.json", "src/message.txt"}}}});
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  Page page;
  page.sink.run_output_count = 0;
  StepRunContext context{page.sink, stdin_slot};
  auto built = run_pipeline_steps(one_step(Action::Build, project.checked(Action::Build, build)), stop,
                                  project.checks(), context);
  ASSERT_TRUE(built.has_value()) << built.error();
  const Json record = result_record(*built);
  EXPECT_EQ(record["status"], "COMPLETED");
  EXPECT_EQ(record["exitCode"], 0) << page.stream("stderr");
  EXPECT_EQ(page.phases(), (std::vector<std::string>{"build_running", "running", "build_success"}));

  // The script's lines arrive in the order it printed them, after npm's own header.
  const std::string out = page.stream("stdout");
  const std::size_t header = out.find("> node build.js");
  const std::size_t one = out.find("build step 1: read src/message.txt\n");
  const std::size_t two = out.find("build step 2: write dist/bundle.txt\n");
  const std::size_t three = out.find("build step 3: done\n");
  ASSERT_NE(header, std::string::npos) << out;
  ASSERT_NE(three, std::string::npos) << out;
  EXPECT_LT(header, one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_NE(page.stream("stderr").find("build note: 11 bytes\n"), std::string::npos);
  EXPECT_EQ(record["stdoutBytes"], out.size());
  page.expect_numbered_in_order();

  std::ifstream bundle(project.folder.file("dist/bundle.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bundle), {}), "HELLO NODE\n");
  // Nothing was fetched: npm's content cache was never created.
  EXPECT_FALSE(fs::exists(npm.home.file("npm-cache/_cacache")));
}

// The checked build of `operations` in the step runner, as the run pipeline does it: check, and run
// only what the check returns.
std::expected<Json, std::string> checked_build(const CopiedProject& project, const Json& operations) {
  auto read = operations_from_value(operations);
  if (!read) return std::unexpected(read.error());
  auto command = process::validate_executor_request(project.space, Action::Build, {}, std::nullopt, *read);
  if (!command) return std::unexpected(command.error());
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  Page page;
  page.sink.run_output_count = 0;
  StepRunContext context{page.sink, stdin_slot};
  auto built =
      run_pipeline_steps(one_step(Action::Build, std::move(*command)), stop, project.checks(), context);
  if (!built) return std::unexpected(built.error());
  return result_record(*built);
}

// The project's vite: a stand-in that empties and writes its output folder as vite does, since the
// tests install nothing from the network.
void install_vite_stand_in(const CopiedProject& project) {
  const std::string modules = project.root + "/node_modules";
  fs::create_directories(modules + "/vite/bin");
  fs::create_directories(modules + "/.bin");
  fs::copy_file(project.root + "/vite-stand-in.js", modules + "/vite/bin/vite.js");
  fs::permissions(modules + "/vite/bin/vite.js", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("../vite/bin/vite.js", modules + "/.bin/vite");
}

// Words a plan hands to the project's build script are read by the rules of the tool the script calls.
// Here the script is "vite build" and the plan hands it an output folder outside the project with
// "--emptyOutDir", which would empty that folder: the request check refuses it, naming the option and
// the tool, and nothing starts. The same plan with a folder of the project runs through real npm.
TEST(ToolchainRuns, WordsHandedToTheBuildScriptNeverEmptyAFolderOutsideTheProject) {
  OfflineNpm npm;
  CopiedProject project("vite_build");
  install_vite_stand_in(project);
  fixture::Folder outside;
  outside.write("keep.txt", "kept\n");

  const auto plan = [](const std::string& out_dir) {
    return Json::array({{{"tool", "npm"},
                         {"arguments", {"run", "build", "--", "--outDir", out_dir, "--emptyOutDir"}},
                         {"manifest", "package.json"},
                         {"required_paths", {"package.json", "index.html"}}}});
  };

  auto refused = checked_build(project, plan(outside.path()));
  EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(),
            "Server operation violates executor boundary: ตำแหน่ง \"" + outside.path() +
                "\" ของตัวเลือก \"--outDir\" ของ vite อยู่นอกโปรเจกต์");
  std::ifstream kept(outside.file("keep.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
  EXPECT_FALSE(fs::exists(outside.file("index.html")));

  auto inside = checked_build(project, plan("site"));
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_EQ((*inside)["status"], "COMPLETED");
  EXPECT_EQ((*inside)["exitCode"], 0);
  EXPECT_TRUE(fs::exists(project.folder.file("site/index.html")));
}

// Files of a table row, by path: a text ("@OUT@", "@OWN@", "@OUTER@" and "@PROJ@" stand for the
// marker a program from outside would write, the one the project's own would write, the folder
// holding the project and the project), made executable when it starts with "#!"; or, after "->",
// a link to that place.
using RowFiles = std::vector<std::pair<std::string, std::string>>;

// A vite that leaves a marker when it runs.
const std::string kViteAt = "#!/bin/sh\necho \"$@\" > '";
const std::string kOwnVite = kViteAt + "@OWN@'\n";
const std::string kOutsideVite = kViteAt + "@OUT@'\n";

// One spelling by which a step could run or read something from around the project.
struct SurroundingsRow {
  std::string spelling;
  Json build;                    // the Build step's operations
  RowFiles files;                // the project's files
  RowFiles around;               // what the folder holding the project holds besides it
  std::string refusal;           // at the start of a step there; empty when that run goes on
  RowFiles own = {};             // the project's files when nothing is around it (replacing those of `files`)
  std::string opened = {};       // the folder of the project opened there, when not its root
  std::string made = "own-ran";  // what the run writes when nothing is around the project
  bool with_nothing_around_succeeds = true;  // or it ends with an exit code other than 0
};

Json npm_step(std::vector<std::string> arguments, const std::string& manifest = "package.json") {
  return {{"tool", "npm"},
          {"arguments", std::move(arguments)},
          {"manifest", manifest},
          {"required_paths", Json::array()}};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A row's project in a scratch folder: "proj" below the folder `outer`.
struct SurroundedProject {
  fixture::Folder outer;
  std::string root = outer.file("proj");

  std::string filled(const std::string& text) const {
    std::string out = replaced(text, "@OUT@", outer.file("outside-ran"));
    out = replaced(out, "@OWN@", root + "/own-ran");
    out = replaced(out, "@OUTER@", outer.path());
    return replaced(out, "@PROJ@", root);
  }

  void put(const std::string& at, const std::string& content) const {
    fs::create_directories(fs::path(at).parent_path());
    fs::remove(at);
    if (content.starts_with("->")) {
      fs::create_symlink(filled(content.substr(2)), at);
      return;
    }
    std::ofstream(at, std::ios::binary) << filled(content);
    if (content.starts_with("#!")) fs::permissions(at, fs::perms::owner_exec, fs::perm_options::add);
  }

  // The Build of the row's operations, checked and run in the step runner with the project opened
  // at `opened`.
  std::expected<Json, std::string> build(const Json& operations, const std::string& opened) const {
    auto space = open_project_root(opened.empty() ? root : root + "/" + opened);
    if (!space) return std::unexpected(space.error());
    auto read = operations_from_value(operations);
    if (!read) return std::unexpected(read.error());
    auto command = process::validate_executor_request(*space, Action::Build, {}, std::nullopt, *read);
    if (!command) return std::unexpected(command.error());
    auto scan = scan_project_space(*space);
    auto facts = process::collect_runtime_facts(*space);
    if (!scan || !facts) return std::unexpected("the project cannot be scanned");
    const StepChecks checks{*space, {}, scan->manifest, Json::object(), Json{{"runtime_facts", *facts}}};
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    Page page;
    page.sink.run_output_count = 0;
    StepRunContext context{page.sink, stdin_slot};
    auto built = run_pipeline_steps(one_step(Action::Build, std::move(*command)), stop, checks, context);
    if (!built) return std::unexpected(built.error());
    return result_record(*built);
  }
};

const std::string kNodeModulesAbove =
    "โฟลเดอร์ \"@OUTER@\" เหนือโปรเจกต์มี node_modules ซึ่ง npm และ Node จะหยิบโปรแกรมและโมดูลในนั้นมาใช้ด้วย "
    "จึงไม่เริ่ม npm: ให้ลบหรือเปลี่ยนชื่อ \"@OUTER@/node_modules\" หรือเปิดโฟลเดอร์ \"@OUTER@\" เป็นโปรเจกต์";
const RowFiles kViteAbove = {{"node_modules/.bin/vite", kOutsideVite}};
const RowFiles kOwnViteInstalled = {{"node_modules/.bin/vite", kOwnVite}};

// A lockfile for "npm ci" of a project whose only dependency, if any, is a folder.
std::string lockfile(const std::string& folder) {
  Json lock = {{"name", "app"}, {"version", "1.0.0"}, {"lockfileVersion", 3}, {"requires", true}};
  lock["packages"][""] = {{"name", "app"}, {"version", "1.0.0"}, {"hasInstallScript", true}};
  if (!folder.empty()) {
    lock["packages"][""]["dependencies"] = {{"toolpkg", "file:" + folder}};
    lock["packages"][folder] = {{"version", "1.0.0"}, {"bin", {{"vite", "vite.sh"}}}};
    lock["packages"]["node_modules/toolpkg"] = {{"resolved", folder}, {"link", true}};
  }
  return lock.dump();
}

std::string manifest_with(const std::string& scripts, const std::string& dependency = "") {
  Json manifest = {{"name", "app"}, {"version", "1.0.0"}, {"scripts", Json::parse(scripts)}};
  if (!dependency.empty()) manifest["dependencies"] = {{"toolpkg", "file:" + dependency}};
  return manifest.dump();
}

// A Rust project; the wrapper, named in a cargo configuration, leaves a marker and runs the compiler.
const RowFiles kRustProject = {
    {"Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
    {"src/main.rs", "fn main() {}\n"}};
const std::string kWrapper = "#!/bin/sh\necho ran > '@OUT@'\nexec \"$@\"\n";
const std::string kWrapperConfig = "[build]\nrustc-wrapper = \"@OUTER@/wrapper.sh\"\n";
const Json kCargoBuild = {{{"tool", "cargo"},
                           {"arguments", {"build", "--offline"}},
                           {"manifest", "Cargo.toml"},
                           {"required_paths", Json::array()}}};
std::string cargo_config_above(const std::string& config) {
  return "โฟลเดอร์ \"@OUTER@\" เหนือโปรเจกต์มี \"" + config +
         "\" ซึ่ง cargo จะอ่านค่าในนั้นด้วย จึงไม่เริ่ม cargo: ให้ลบหรือเปลี่ยนชื่อ \"@OUTER@/" + config +
         "\" หรือเปิดโฟลเดอร์ \"@OUTER@\" เป็นโปรเจกต์";
}

// Nothing of the folders around the project takes part in a step, whatever spelling would bring it
// in: npm puts the node_modules/.bin of every folder above a script on its PATH (a script calling
// another package's script, an install script, a program behind a wrapper or a shell, the project's own
// program when it cannot be run), a dependency on a folder outside links its program into the project
// during an install, and cargo reads the configuration of every folder above the project. Below a
// folder holding such a thing a step is refused when it starts, naming the folder, and the program
// from outside never runs; the same projects with nothing around them run, with their own programs.
TEST(ToolchainRuns, NothingAroundTheProjectTakesPartInAStep) {
  const std::string workspaces = R"({"name": "ws", "workspaces": ["packages/*"], "scripts": )";
  const std::vector<SurroundingsRow> rows = {
      // A script that runs the scripts of other packages, or a plan that does.
      {"npm run build --workspaces in a script",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", workspaces + R"({"build": "npm run build --workspaces"}})"},
        {"packages/app/package.json", R"({"name": "app", "scripts": {"build": "vite build"}})"}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"npm test --prefix packages/app in a script",
       Json::array({npm_step({"test"})}),
       {{"package.json", R"({"name": "root", "scripts": {"test": "npm test --prefix packages/app"}})"},
        {"packages/app/package.json", R"({"name": "app", "scripts": {"test": "vite build"}})"}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"npm run build --prefix sub",
       Json::array({npm_step({"run", "build", "--prefix", "sub"})}),
       {{"package.json", R"({"name": "root"})"},
        {"sub/package.json", R"({"name": "sub", "scripts": {"build": "vite build"}})"}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"npm run build -w sub",
       Json::array({npm_step({"run", "build", "-w", "sub"})}),
       {{"package.json", R"({"name": "root", "workspaces": ["sub"]})"},
        {"sub/package.json", R"({"name": "sub", "scripts": {"build": "vite build"}})"}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"npm run build --workspaces",
       Json::array({npm_step({"run", "build", "--workspaces"})}),
       {{"package.json", workspaces + "{}}"},
        {"packages/app/package.json", R"({"name": "app", "scripts": {"build": "vite build"}})"}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      // Install scripts.
      {"prepare on npm install",
       Json::array({npm_step({"install"})}),
       {{"package.json", manifest_with(R"({"prepare": "vite build"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"postinstall on npm ci",
       Json::array({npm_step({"ci"})}),
       {{"package.json", manifest_with(R"({"postinstall": "vite build"})")},
        {"package-lock.json", lockfile("")}},
       kViteAbove,
       kNodeModulesAbove,
       // npm ci empties node_modules first: the project's own vite comes from a dependency of it.
       {{"package.json", manifest_with(R"({"postinstall": "vite build"})", "toolpkg")},
        {"package-lock.json", lockfile("toolpkg")},
        {"toolpkg/package.json", R"({"name": "toolpkg", "version": "1.0.0", "bin": {"vite": "vite.sh"}})"},
        {"toolpkg/vite.sh", kOwnVite}}},
      // Wrappers and shells.
      {"env NODE_ENV=production vite",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "env NODE_ENV=production vite build"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"npx vite",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "npx vite build"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"npm exec vite",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "npm exec vite build"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"sh -c vite",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "sh -c vite"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"${TOOL:-vite}",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "${TOOL:-vite} build"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      {"nice vite",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "nice vite build"})")}},
       kViteAbove,
       kNodeModulesAbove,
       kOwnViteInstalled},
      // The project's own vite cannot be run: the shell passes it over.
      {"own vite without its execute permission",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")},
        {"node_modules/.bin/vite", "echo ran > '@OWN@'\n"}},
       kViteAbove,
       kNodeModulesAbove,
       {},
       {},
       "",
       false},
      // A dependency on a folder beside the project: the install links its program into the project,
      // and the build that follows is judged with it.
      {"file:../toolpkg",
       Json::array({npm_step({"ci"}), npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})", "../toolpkg")},
        {"package-lock.json", lockfile("../toolpkg")}},
       {{"toolpkg/package.json", R"({"name": "toolpkg", "version": "1.0.0", "bin": {"vite": "vite.sh"}})"},
        {"toolpkg/vite.sh", kOutsideVite}},
       "โปรแกรม \"vite\" ใน \"@PROJ@/node_modules/.bin\" เป็นลิงก์ไปที่ \"@OUTER@/toolpkg/vite.sh\" "
       "ซึ่งอยู่นอกโปรเจกต์ จึงไม่เริ่ม npm: ให้ติดตั้งเครื่องมือนี้ไว้ในโปรเจกต์แทนลิงก์นั้น",
       {{"package.json", manifest_with(R"({"build": "vite build"})", "toolpkg")},
        {"package-lock.json", lockfile("toolpkg")},
        {"toolpkg/package.json", R"({"name": "toolpkg", "version": "1.0.0", "bin": {"vite": "vite.sh"}})"},
        {"toolpkg/vite.sh", kOwnVite}}},
      // Links in the project's node_modules that lead out of it.
      {"node_modules linked out",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")},
        {"node_modules", "->@OUTER@/other/node_modules"}},
       {{"other/node_modules/.bin/vite", kOutsideVite}},
       "\"@PROJ@/node_modules\" เป็นลิงก์ไปที่ \"@OUTER@/other/node_modules\" ซึ่งอยู่นอกโปรเจกต์ "
       "จึงไม่เริ่ม npm: ให้ติดตั้งแพ็กเกจไว้ในโปรเจกต์แทนลิงก์นั้น",
       kOwnViteInstalled},
      {".bin/vite linked out",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", manifest_with(R"({"build": "vite build"})")},
        {"node_modules/.bin/vite", "->@OUTER@/other/vite"}},
       {{"other/vite", kOutsideVite}},
       "โปรแกรม \"vite\" ใน \"@PROJ@/node_modules/.bin\" เป็นลิงก์ไปที่ \"@OUTER@/other/vite\" "
       "ซึ่งอยู่นอกโปรเจกต์ จึงไม่เริ่ม npm: ให้ติดตั้งเครื่องมือนี้ไว้ในโปรเจกต์แทนลิงก์นั้น",
       kOwnViteInstalled},
      // A package of a workspace opened alone is told to open the workspace; opened at its root, the
      // workspace runs its hoisted vite for the package.
      {"a package of a workspace opened alone",
       Json::array({npm_step({"run", "build"})}),
       {{"package.json", workspaces + "{}}"},
        {"packages/app/package.json", R"({"name": "app", "scripts": {"build": "vite build"}})"},
        {"node_modules/.bin/vite", kOwnVite}},
       {},
       replaced(kNodeModulesAbove, "@OUTER@", "@PROJ@"),
       {},
       "packages/app"},
      // cargo's configuration in a folder above.
      {".cargo/config.toml above",
       kCargoBuild,
       kRustProject,
       {{".cargo/config.toml", kWrapperConfig}, {"wrapper.sh", kWrapper}},
       cargo_config_above(".cargo/config.toml"),
       {},
       {},
       "target/debug/app"},
      {".cargo/config above",
       kCargoBuild,
       kRustProject,
       {{".cargo/config", kWrapperConfig}, {"wrapper.sh", kWrapper}},
       cargo_config_above(".cargo/config"),
       {},
       {},
       "target/debug/app"},
  };
  for (const SurroundingsRow& row : rows) {
    SCOPED_TRACE(row.spelling);
    const bool node = row.build[0]["tool"] == "npm";
    std::optional<OfflineNpm> npm;
    if (node) npm.emplace();

    SurroundedProject surrounded;
    for (const auto& [path, content] : row.around) surrounded.put(surrounded.outer.file(path), content);
    for (const auto& [path, content] : row.files) surrounded.put(surrounded.root + "/" + path, content);
    auto refused = surrounded.build(row.build, row.opened);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(), surrounded.filled(row.refusal));
    EXPECT_FALSE(fs::exists(surrounded.outer.file("outside-ran")));
    EXPECT_FALSE(fs::exists(surrounded.root + "/own-ran"));

    SurroundedProject clear;
    for (const auto& [path, content] : row.files) {
      const bool replaced_by_own = std::ranges::any_of(
          row.own, [&](const auto& own) { return own.first == path || own.first.starts_with(path + "/"); });
      if (!replaced_by_own) clear.put(clear.root + "/" + path, content);
    }
    for (const auto& [path, content] : row.own) clear.put(clear.root + "/" + path, content);
    const Json plan = row.opened.empty()
                          ? row.build
                          : Json::array({npm_step({"run", "build"}, row.opened + "/package.json")});
    auto built = clear.build(plan, "");
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ((*built)["status"], "COMPLETED");
    if (row.with_nothing_around_succeeds) {
      EXPECT_EQ((*built)["exitCode"], 0);
      EXPECT_TRUE(fs::exists(clear.root + "/" + row.made));
    } else {
      EXPECT_NE((*built)["exitCode"], 0);
      EXPECT_FALSE(fs::exists(clear.root + "/own-ran"));
    }
  }
}

// cargo's own configuration, in CARGO_HOME, is the user's: a project below the folder that holds it
// builds.
TEST(ToolchainRuns, CargoHomeAboveTheProjectIsTheUsersOwn) {
  SurroundedProject surrounded;
  const char* home = std::getenv("HOME");
  const std::string rustup = std::getenv("RUSTUP_HOME") != nullptr
                                 ? std::getenv("RUSTUP_HOME")
                                 : std::string(home != nullptr ? home : "") + "/.rustup";
  fixture::ScopedEnv rustup_home("RUSTUP_HOME", rustup);
  fixture::ScopedEnv cargo_home("CARGO_HOME", surrounded.outer.file(".cargo"));
  surrounded.put(surrounded.outer.file(".cargo/config.toml"), "[term]\nverbose = false\n");
  for (const auto& [path, content] : kRustProject) surrounded.put(surrounded.root + "/" + path, content);
  auto built = surrounded.build(kCargoBuild, "");
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)["exitCode"], 0);
  EXPECT_TRUE(fs::exists(surrounded.root + "/target/debug/app"));
}

}  // namespace
}  // namespace kovra::runtime::runs
