// Build and Run of small real projects with the machine's own toolchains, from the operations a
// service sends to the messages on the page's channel: g++ for a C++ project (Build in the step
// runner, then a Run fed input lines), npm for a Node project (offline, its cache in the test's own
// folder, no dependency to fetch), and the current pnpm for the same project. The projects live in projects/
// beside this file and are copied into a scratch folder, since a Build writes into them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/runs/program_input.hpp"
#include "runtime/runs/records.hpp"
#include "runtime/runs/step_runner.hpp"
#include "runtime/scan/project_fixture_test.hpp"
#include "tests/toolchains/step_run_support.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using core::Json;
using process::Action;
using process::RunResult;
using process::RunStatus;
using namespace toolchain_testing;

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
// only what the check returns; what it printed reaches `page`.
std::expected<Json, std::string> checked_build(const CopiedProject& project, const Json& operations,
                                               Page& page) {
  auto read = operations_from_value(operations);
  if (!read) return std::unexpected(read.error());
  auto command = process::validate_executor_request(project.space, Action::Build, {}, std::nullopt, *read);
  if (!command) return std::unexpected(command.error());
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  page.sink.run_output_count = 0;
  StepRunContext context{page.sink, stdin_slot};
  auto built =
      run_pipeline_steps(one_step(Action::Build, std::move(*command)), stop, project.checks(), context);
  if (!built) return std::unexpected(built.error());
  return result_record(*built);
}

std::expected<Json, std::string> checked_build(const CopiedProject& project, const Json& operations) {
  Page page;
  return checked_build(project, operations, page);
}

// The current pnpm as `npm install -g pnpm` leaves it in Node.js's prefix (the package, with its
// native program in its own node_modules), copied from the tests' pinned package (tests/tools) into a
// private folder, since no step starts a program below a folder others may write: a pnpm project's
// Build runs its script through it, offline.
TEST(ToolchainRuns, APnpmProjectIsBuiltWithTheCurrentPnpm) {
  const fs::path pinned = fs::path(KOVRA_TEST_TOOLS) / "node_modules";
  ASSERT_TRUE(fs::is_regular_file(pinned / "pnpm/package.json"))
      << "the tests' tools are not installed: run scripts/install-deps.sh test";
  OfflineNpm npm;
  fixture::Folder machine;
  const fs::path package = machine.file("prefix/lib/node_modules/pnpm");
  constexpr auto kCopy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::create_directories(machine.file("prefix/bin"));
  fs::create_directories(package / "node_modules");
  fs::copy(pinned / "pnpm", package, kCopy);
  fs::copy(pinned / "@pnpm", package / "node_modules/@pnpm", kCopy);
  fixture::ScopedEnv path("PATH", machine.file("prefix/bin") + ":" + std::string(::getenv("PATH")));

  CopiedProject project("node");
  const Json build = Json::array({{{"tool", "pnpm"},
                                   {"arguments", {"run", "build"}},
                                   {"manifest", "package.json"},
                                   {"required_paths", {"build.js", "package.json", "src/message.txt"}}}});
  EXPECT_EQ(project.checked(Action::Build, build).arguments.front(),
            fs::canonical(package / "bin/pnpm.mjs").string());
  Page page;
  auto built = checked_build(project, build, page);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)["status"], "COMPLETED");
  EXPECT_EQ((*built)["exitCode"], 0) << page.stream("stdout") << page.stream("stderr");
  EXPECT_NE(page.stream("stdout").find("build step 3: done\n"), std::string::npos) << page.stream("stdout");
  std::ifstream bundle(project.folder.file("dist/bundle.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bundle), {}), "HELLO NODE\n");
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

// A press whose first question to rustup ran out of time (a machine at its busiest): the facts the
// service planned from say the wasm target is unknown, and the check before the step finds the same,
// since rustup is not asked again while nothing it reads changed. The Build runs; it is not refused
// because the facts differ for the probe's slowness alone.
TEST(ToolchainRuns, ARustupThatAnsweredTooLateOnceDoesNotStopThePress) {
  fixture::Folder home;
  home.write(".rustup/settings.toml", "default_toolchain = \"stable\"\n");
  home.write(".rustup/toolchains/stable-x86_64-unknown-linux-gnu/lib/rustlib/components",
             "x86_64-unknown-linux-gnu\n");
  // Past the probe's limit the first time, at once after that.
  home.write(
      ".cargo/bin/rustup",
      "#!/bin/sh\nif [ ! -e \"$HOME/answered-late\" ]; then : > \"$HOME/answered-late\"; exec sleep 30; fi\n"
      "echo x86_64-unknown-linux-gnu\n");
  fs::permissions(home.file(".cargo/bin/rustup"), fs::perms::owner_exec, fs::perm_options::add);
  // What rustup reads is kept only once its last change has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  fixture::ScopedEnv user_home("HOME", home.path());
  fixture::ScopedEnv cargo("CARGO_HOME", std::nullopt);
  fixture::ScopedEnv rustup_home("RUSTUP_HOME", std::nullopt);
  fixture::ScopedEnv toolchain("RUSTUP_TOOLCHAIN", std::nullopt);

  CopiedProject project("cpp");
  const Json build = Json::array({{{"tool", "cpp-build"},
                                   {"arguments", Json::array()},
                                   {"manifest", "greet.cpp"},
                                   {"required_paths", kCppRequired}}});
  auto built = checked_build(project, build);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)["status"], "COMPLETED");
  EXPECT_EQ((*built)["exitCode"], 0);
  EXPECT_TRUE(fs::exists(home.file("answered-late")));  // the probe did run out of time
}

}  // namespace
}  // namespace kovra::runtime::runs
