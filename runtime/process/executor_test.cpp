/*
 * Checks the request rules at three depths: the argument and count bounds as plain values, token
 * expansion as plain text, and whole requests validated against real temporary folders. The
 * whole-request tests mostly share one fixture that writes a project, points PATH at a made-up
 * machine and opens the project last; the C++ tests build a smaller folder of their own. Each test
 * then inspects the returned command or the refusal, and nothing it plans is started. Most refusal
 * texts are compared in full, so rewording a message means changing it here too.
 */
#include "runtime/process/executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/node/typescript_runtime.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::process {
namespace {

// One text answers three different refusals: too many arguments, too many bytes in all, and a NUL
// inside an argument.
const std::string kLimit = "Arguments เกิน 64 รายการ/16384 UTF-8 bytes หรือมี NUL ไม่มีส่วนใดถูกตัด";

// The byte limit is tested from both sides with the count held at its maximum: 64 arguments of 256
// bytes make exactly 16,384 and pass, while 64 of 257 make 16,448 and are refused. The operation
// count gets the same treatment with 0, 16 and 17.
TEST(ProcessExecutor, RunArgumentAndRequestBounds) {
  struct Case {
    const char* name;
    Action action;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    std::size_t operations;
    std::string error;  // empty: accepted
  };
  const std::vector<std::string> one = {"a"};
  // Where two rules are broken at once the row fixes which one answers: 65 arguments for a Build
  // report the limit, so the size check has to come before the rule that Build takes no arguments.
  const Case cases[] = {
      {"build without arguments", Action::Build, {}, std::nullopt, 1, ""},
      {"build with one argument", Action::Build, one, std::nullopt, 1, "Build ไม่รับ arguments ของโปรแกรม"},
      {"test with arguments", Action::Test, one, std::nullopt, 1, ""},
      {"65 arguments", Action::Run, std::vector<std::string>(65, "x"), std::nullopt, 1, kLimit},
      {"64 arguments of 257 bytes", Action::Run, std::vector<std::string>(64, std::string(257, 'x')),
       std::nullopt, 1, kLimit},
      {"64 arguments of 256 bytes", Action::Run, std::vector<std::string>(64, std::string(256, 'x')),
       std::nullopt, 1, ""},
      {"NUL byte", Action::Run, {std::string("a\0b", 3)}, std::nullopt, 1, kLimit},
      {"too many arguments beats build", Action::Build, std::vector<std::string>(65, "x"), std::nullopt, 1,
       kLimit},
      {"test with input", Action::Test, {}, "data.txt", 1, "Input violates executor request boundary"},
      {"run with input", Action::Run, {}, "data.txt", 1, ""},
      {"no operations", Action::Run, {}, std::nullopt, 0, "Server did not send a bounded operation list"},
      {"17 operations", Action::Run, {}, std::nullopt, 17, "Server did not send a bounded operation list"},
      {"16 operations", Action::Run, {}, std::nullopt, 16, ""},
  };
  for (const auto& c : cases) {
    // The operations are passed as a bare count, so these bounds can be tested without building a
    // single operation.
    auto result = check_executor_bounds(c.action, c.arguments, c.input, c.operations);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from an accepted result.
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      // This has to be an ASSERT: error() on the next line may only be read from a result that
      // holds an error.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

// Expansion works on text alone, so the made-up folders /p and /p/web need not exist. Their
// different prefixes show which base a "$ROOT/" token was joined onto.
TEST(ProcessExecutor, TokenExpansion) {
  using V = std::vector<std::string>;
  // The project root is fixed as /p and the working folder as /p/web for each call, leaving the
  // tool name to decide between them.
  auto expand = [](std::string_view tool, V tokens, V args, std::optional<std::string> input) {
    return expand_operation_tokens(tool, tokens, args, input, "/p", "/p/web");
  };
  // The input path comes last, after the run arguments, and one "--" covers both.
  EXPECT_EQ(*expand("cargo", {"run", "$USER_ARGUMENTS"}, {"a", "b"}, "data.txt"),
            (V{"run", "--", "a", "b", "data.txt"}));
  // With neither arguments nor input the token vanishes completely; a leftover "--" would change
  // the command line for no reason.
  EXPECT_EQ(*expand("cargo", {"run", "$USER_ARGUMENTS"}, {}, std::nullopt), (V{"run"}));
  // A bare "$ROOT" has no slash after it, so it is not a path token and is copied as it stands.
  EXPECT_EQ(*expand("cargo", {"$ROOT/src/main.rs", "$ROOT"}, {}, std::nullopt),
            (V{"/p/src/main.rs", "$ROOT"}));
  // The same kind of token for a tool other than cargo or trunk lands in the working folder:
  // /p/web/vite.config.ts, not /p/vite.config.ts.
  EXPECT_EQ(*expand("vite", {"build", "--config", "$ROOT/vite.config.ts"}, {}, std::nullopt),
            (V{"build", "--config", "/p/web/vite.config.ts"}));
  // Each row breaks the rest of the path in one way: nothing after the slash, an empty part in the
  // middle or at the end, a "." or ".." part, a colon, or a backslash. All are refused with the
  // same text instead of being normalised.
  for (const char* bad :
       {"$ROOT/", "$ROOT/a//b", "$ROOT/a/", "$ROOT/./a", "$ROOT/../a", "$ROOT/C:x", "$ROOT/a\\b"}) {
    auto result = expand("trunk", {bad}, {}, std::nullopt);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Invalid Server path token") << bad;
  }
}

}  // namespace
}  // namespace kovra::runtime::process

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
using fixture::Folder;
using fixture::ScopedEnv;

// A project with a Rust web front and a Node sub-project, and a machine with cargo, trunk, Node.js
// and npm installed outside it.
struct RequestFixture {
  // The tools live in a folder separate from the project, and the expected program paths in the
  // tests are built from it.
  Folder machine;
  Folder dir;
  // The target of the link that leaves the project. It has manifests of its own, so a refusal
  // through that link cannot be put down to a missing file.
  Folder elsewhere;
  // CARGO_HOME and HOME are overridden with no value, so the expected tools come from the PATH set
  // below and not from the account that runs the tests.
  std::optional<ScopedEnv> cargo_home{std::in_place, "CARGO_HOME", std::nullopt};
  std::optional<ScopedEnv> home{std::in_place, "HOME", std::nullopt};
  // Optional because its value depends on the machine folder, which is filled in the constructor
  // body. Tests also emplace it again to change the search path halfway; emplace destroys the
  // previous override before making the new one.
  std::optional<ScopedEnv> path;
  ProjectSpace project;

  RequestFixture() {
    machine.tool("bin/cargo");
    machine.tool("bin/trunk");
    machine.tool("bin/node");
    // npm is started as Node.js running this script, so the script has to exist beside the bin
    // folder for npm operations to be accepted.
    machine.write("lib/node_modules/npm/bin/npm-cli.js");
    dir.write("Cargo.toml", "[package]\nname = \"app\"\n");
    dir.write("Trunk.toml", "[build]\ntarget = \"index.html\"\n");
    dir.write("index.html", "<html></html>");
    dir.write("src/main.rs", "fn main() {}");
    dir.write("web/package.json", "{\"scripts\":{\"dev\":\"vite\"}}");
    dir.write("web/node_modules/vite/bin/vite.js", "");
    dir.write("web/src/main.ts", "");
    elsewhere.write("Cargo.toml", "[package]\n");
    elsewhere.write("package.json", "{}");
    // Two links with different meanings: "outside" leaves the project, while "web/linked" below
    // points to web/src and stays inside it. The tests need both, because some places are refused
    // for passing through a link at all.
    fs::create_directory_symlink(elsewhere.path(), dir.file("outside"));
    fs::create_directory_symlink(dir.file("web/src"), dir.file("web/linked"));
    dir.write("data.txt", "input");
    path.emplace("PATH", machine.file("bin"));
    // The project is opened last, once the whole tree is written and PATH already points at the
    // fixture's tools. value() throws if the opening is refused, which fails the test at once.
    project = open_project_root(dir.path()).value();
  }
};

// Takes the fixture by reference so that one test can change files or PATH between two checks of
// the same open project.
std::expected<RunCommand, std::string> check(RequestFixture& f, Action action, std::vector<Operation> ops,
                                             std::vector<std::string> args = {},
                                             std::optional<std::string> input = std::nullopt) {
  return validate_executor_request(f.project, action, std::move(args), input, ops);
}

// The fields are the tool, its argument tokens, the manifest and the required paths. The
// manifest's folder decides where the command runs, so this one runs in the project root and the
// npm one below in web.
const Operation kCargoRun{"cargo", {"run", "$USER_ARGUMENTS"}, "Cargo.toml", {"src/main.rs"}};
const Operation kNpmDev{"npm", {"run", "dev"}, "web/package.json", {}};
const Operation kStatic{"static-html", {}, "index.html", {"index.html"}};

// Each row is one request that must be refused, and all rows share one fixture, so a refusal must
// leave the project usable for the next row.
TEST(ExecutorRequest, RefusalsAndTheirTexts) {
  RequestFixture f;
  // The same text as the constant at the top, which it hides: the full check hands on the refusal
  // of the bounds check unchanged.
  const std::string kLimit = "Arguments เกิน 64 รายการ/16384 UTF-8 bytes หรือมี NUL ไม่มีส่วนใดถูกตัด";
  struct Case {
    const char* name;
    Action action;
    std::vector<Operation> ops;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string error;
  };
  // A missing manifest has two texts: the folder crates/none does not exist, while src exists and
  // lacks just the file. The row with a valid cargo operation before an unknown tool shows that
  // one bad operation refuses the whole request. The static site is refused as soon as it has
  // company, arguments or an action other than Run.
  const Case cases[] = {
      {"build with arguments", Action::Build, {kCargoRun}, {"a"}, {}, "Build ไม่รับ arguments ของโปรแกรม"},
      {"65 arguments", Action::Run, {kCargoRun}, std::vector<std::string>(65, "a"), {}, kLimit},
      {"64 arguments of 257 bytes",
       Action::Run,
       {kCargoRun},
       std::vector<std::string>(64, std::string(257, 'a')),
       {},
       kLimit},
      {"input for a test",
       Action::Test,
       {kCargoRun},
       {},
       f.dir.file("data.txt"),
       "Input violates executor request boundary"},
      {"no operation", Action::Run, {}, {}, {}, "Server did not send a bounded operation list"},
      {"17 operations",
       Action::Run,
       std::vector<Operation>(17, kCargoRun),
       {},
       {},
       "Server did not send a bounded operation list"},
      {"unknown tool",
       Action::Run,
       {{"npx", {"vite"}, "web/package.json", {}}},
       {},
       {},
       "Server operation violates executor boundary"},
      {"second operation unknown",
       Action::Run,
       {kCargoRun, {"deno", {}, "package.json", {}}},
       {},
       {},
       "Server operation violates executor boundary"},
      {"manifest missing",
       Action::Build,
       {{"cargo", {"build"}, "crates/none/Cargo.toml", {}}},
       {},
       {},
       "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้"},
      {"manifest missing in a folder",
       Action::Build,
       {{"cargo", {"build"}, "src/Cargo.toml", {}}},
       {},
       {},
       "Evidence อ่าน/ล็อกไม่ได้"},
      {"manifest through a link out of the project",
       Action::Build,
       {{"cargo", {"build"}, "outside/Cargo.toml", {}}},
       {},
       {},
       "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
      {"node manifest through a link out of the project",
       Action::Build,
       {{"npm", {"install"}, "outside/package.json", {}}},
       {},
       {},
       "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์"},
      {"empty root token",
       Action::Build,
       {{"cargo", {"build", "$ROOT/"}, "Cargo.toml", {}}},
       {},
       {},
       "Invalid Server path token"},
      {"root token with an empty part",
       Action::Build,
       {{"cargo", {"$ROOT/src//main.rs"}, "Cargo.toml", {}}},
       {},
       {},
       "Invalid Server path token"},
      {"root token ending in a slash",
       Action::Build,
       {{"vite", {"$ROOT/src/"}, "web/package.json", {}}},
       {},
       {},
       "Invalid Server path token"},
      {"root token climbing",
       Action::Build,
       {{"cargo", {"$ROOT/../x"}, "Cargo.toml", {}}},
       {},
       {},
       "Invalid Server path token"},
      {"root token with a colon",
       Action::Build,
       {{"cargo", {"$ROOT/c:x"}, "Cargo.toml", {}}},
       {},
       {},
       "Invalid Server path token"},
      {"static site with a second operation",
       Action::Run,
       {kStatic, kCargoRun},
       {},
       {},
       "Static HTML only supports one explicit Open web action"},
      {"static site as build",
       Action::Build,
       {kStatic},
       {},
       {},
       "Static HTML only supports one explicit Open web action"},
      {"static site with arguments",
       Action::Run,
       {kStatic},
       {"a"},
       {},
       "Static HTML only supports one explicit Open web action"},
      {"vitest not installed",
       Action::Test,
       {{"vitest", {"run"}, "web/package.json", {}}},
       {},
       {},
       "Dependency tool unavailable"},
      {"input folder", Action::Run, {kCargoRun}, {}, f.dir.file("src"), "Input ต้องเป็นไฟล์"},
      {"standard step in a Cargo project",
       Action::Build,
       {{"cpp-build", {}, "main.cpp", {"main.cpp"}}},
       {},
       {},
       "Missing standard project"},
  };
  for (const auto& c : cases) {
    auto result = check(f, c.action, c.ops, c.args, c.input);
    // Stops at the first request that is wrongly accepted, since there would be no error text to
    // compare.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

// Follows cargo and trunk operations from the manifest at the project root to the finished
// command, then takes files and tools away to see which requests still pass.
TEST(ExecutorRequest, CargoCommandsAndTheUsersArguments) {
  RequestFixture f;
  const std::string input = f.dir.file("data.txt");
  auto run = check(f, Action::Run, {kCargoRun}, {"a", "b"}, input);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->program, f.machine.file("bin/cargo"));
  // The token was replaced in place: "run" stays first, then come "--", the two user arguments and
  // the input path as it was given.
  EXPECT_EQ(run->arguments, (std::vector<std::string>{"run", "--", "a", "b", input}));
  EXPECT_EQ(run->working_dir, f.dir.path());
  EXPECT_EQ(run->project_id, f.project.id);
  EXPECT_EQ(run->required_paths, std::vector<std::string>{"src/main.rs"});
  EXPECT_TRUE(run->check_runtime_files);
  EXPECT_EQ(run->action, Action::Run);
  // The input file is held open by the command, so dropping the command also lets go of the file.
  EXPECT_TRUE(run->input_file && run->input_file->valid());
  ASSERT_TRUE(run->manifest_guard.manifest);
  // The guard carries the manifest's content as it was read during the check, so it can be
  // compared with what the fixture wrote.
  EXPECT_EQ(run->manifest_guard.manifest->content, "[package]\nname = \"app\"\n");
  EXPECT_TRUE(run->companions.empty());

  // The same operation without arguments or input: the token leaves nothing behind and no input
  // file is held.
  auto plain = check(f, Action::Run, {kCargoRun});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->arguments, std::vector<std::string>{"run"});
  EXPECT_FALSE(plain->input_file);

  // "$ROOT/" is the project root for cargo and trunk; "Trunk.toml" is checked and held when named.
  auto trunk = check(f, Action::Build,
                     {{"trunk", {"build", "--config", "$ROOT/Trunk.toml", "$ROOT"}, "Cargo.toml", {}}});
  ASSERT_TRUE(trunk) << trunk.error();
  EXPECT_EQ(trunk->program, f.machine.file("bin/trunk"));
  EXPECT_EQ(trunk->arguments,
            (std::vector<std::string>{"build", "--config", f.dir.file("Trunk.toml"), "$ROOT"}));
  // The config file is held because an argument names it; its path in the arguments was expanded
  // from "$ROOT/Trunk.toml" to the full path.
  EXPECT_TRUE(trunk->manifest_guard.trunk_config.file.valid());

  // The project stays open while the file disappears, so the check has to look at the disk again
  // and not rely on what was there at opening. Naming the missing config is refused, and the same
  // tool without that argument still passes.
  fs::remove(f.dir.file("Trunk.toml"));
  EXPECT_FALSE(
      check(f, Action::Build, {{"trunk", {"build", "--config", "$ROOT/Trunk.toml"}, "Cargo.toml", {}}}));
  EXPECT_TRUE(check(f, Action::Build, {{"trunk", {"build"}, "Cargo.toml", {}}}));

  // The new PATH is a folder that holds manifests but no tools, so cargo can no longer be found,
  // although its file still exists in the machine folder.
  f.path.emplace("PATH", f.elsewhere.path());
  EXPECT_EQ(check(f, Action::Build, {{"cargo", {"build"}, "Cargo.toml", {}}}).error(),
            "ไม่พบ cargo ในเครื่อง กรุณาติดตั้งเครื่องมือที่โปรเจกต์ต้องใช้แล้วเปิด Desktop ใหม่ "
            "(Kovra ยังไม่ได้ติดตั้งหรือรันให้อัตโนมัติ)");
}

// A manifest in a sub-folder makes that folder the working folder, the base for "$ROOT/" and the
// source of the project id.
TEST(ExecutorRequest, NodeCommandsRunInTheirOwnFolder) {
  RequestFixture f;
  const std::string web = f.dir.file("web");
  auto vite = check(f, Action::Build, {{"vite", {"build", "$ROOT/src/main.ts"}, "web/package.json", {}}});
  ASSERT_TRUE(vite) << vite.error();
  EXPECT_EQ(vite->program, f.machine.file("bin/node"));
  // The program is Node.js, so the tool's own script comes first and the operation's arguments
  // follow it.
  EXPECT_EQ(vite->arguments, (std::vector<std::string>{web + "/node_modules/vite/bin/vite.js", "build",
                                                       web + "/src/main.ts"}));
  EXPECT_EQ(vite->working_dir, web);
  // The id is computed from web, unlike the cargo command above, which carries the id of the open
  // project.
  EXPECT_EQ(vite->project_id, project_id_for(web));
  EXPECT_FALSE(vite->check_runtime_files);
  EXPECT_FALSE(vite->input_file);

  // The runner's check before the start refuses a required path that passes through a link.
  auto linked = check(f, Action::Test, {{"node", {"test.js"}, "web/package.json", {"linked/main.ts"}}});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->arguments, std::vector<std::string>{"test.js"});
  EXPECT_EQ(check_operation_paths(*linked).error(), "Node runtime does not follow links");
}

// The places the arguments name (the boundary's own reading of them) must not pass through a link or
// a mount out of the project, though their text stays inside; folders that a build makes later are
// fine, and arguments that name no place are not looked at.
TEST(ExecutorRequest, PathOptionsDoNotLeaveThroughALink) {
  // In this project "outside" leads to another folder, and "web/linked" leads back into web/src.
  RequestFixture f;
  // A refusal names the place, as the option's value or as an operand, and the tool that reads it.
  const auto refused = [](std::string place, std::string option, std::string tool) {
    const std::string by = option.empty() ? " ที่ส่งให้ " + tool : " ของตัวเลือก \"" + option + "\" ของ " + tool;
    return "Server operation violates executor boundary: ตำแหน่ง \"" + place + "\"" + by + " อยู่นอกโปรเจกต์";
  };
  struct Case {
    Operation op;
    std::string error;
  };
  // An empty error means the request must pass. "../outside/dist" is read from web, so it reaches
  // the link in the root. The link "linked" is refused even though its target is inside the
  // project. Accepted rows include target/alt, which does not exist yet, and paths that belong to
  // the started program: those after cargo's "--" and those after Node's script name.
  const Case cases[] = {
      {{"cargo", {"build", "--target-dir", "outside/t"}, "Cargo.toml", {}},
       refused("outside/t", "--target-dir", "cargo")},
      {{"cargo", {"build", "--manifest-path=outside/Cargo.toml"}, "Cargo.toml", {}},
       refused("outside/Cargo.toml", "--manifest-path", "cargo")},
      {{"npm", {"install", "--prefix", "linked"}, "web/package.json", {}},
       refused("linked", "--prefix", "npm")},
      {{"cargo", {"build", "--config", "build.target-dir=\"outside/t\""}, "Cargo.toml", {}},
       refused("outside/t", "--config", "cargo")},
      {{"cargo",
        {"run", "--config", "target.x86_64-unknown-linux-gnu.runner=\"outside/r\""},
        "Cargo.toml",
        {}},
       refused("outside/r", "--config", "cargo")},
      {{"vite", {"build", "--outDir", "../outside/dist"}, "web/package.json", {}},
       refused("../outside/dist", "--outDir", "vite")},
      {{"node", {"--require", "./linked/setup.js", "server.js"}, "web/package.json", {}},
       refused("./linked/setup.js", "--require", "node")},
      {{"node", {"linked/main.ts"}, "web/package.json", {}}, refused("linked/main.ts", "", "node")},
      {{"cargo", {"build", "--target-dir", "target/alt"}, "Cargo.toml", {}}, ""},
      {{"cargo", {"build", "--config", "build.jobs=2"}, "Cargo.toml", {}}, ""},
      {{"npm", {"install", "--prefix", "src"}, "web/package.json", {}}, ""},
      {{"npm", {"install", "--prefix", ".."}, "web/package.json", {}}, ""},
      {{"cargo", {"run", "--", "outside/data.txt"}, "Cargo.toml", {}}, ""},
      {{"node", {"server.js", "linked/main.ts"}, "web/package.json", {}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = check(f, Action::Build, {c.op});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.op.arguments.back() << ": " << checked.error();
    } else {
      // An accepted request is turned into a text that matches no refusal, so the row fails
      // without reading a missing error and the loop goes on to the next one.
      EXPECT_EQ(checked ? std::string("(accepted)") : checked.error(), c.error) << c.op.arguments.back();
    }
  }
}

// Three operations give one command and two companions, in the order they were sent, though the
// middle one uses another tool and another folder.
TEST(ExecutorRequest, CompanionsFollowTheOperationOrder) {
  RequestFixture f;
  auto both = check(f, Action::Run, {kCargoRun, kNpmDev, {"cargo", {"test"}, "Cargo.toml", {}}});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->program, f.machine.file("bin/cargo"));
  EXPECT_EQ(both->arguments, std::vector<std::string>{"run"});
  // The size must be certain before the companions are indexed below.
  ASSERT_EQ(both->companions.size(), 2u);
  const RunCommand& npm = both->companions[0];
  EXPECT_EQ(npm.program, f.machine.file("bin/node"));
  EXPECT_EQ(npm.arguments,
            (std::vector<std::string>{f.machine.file("lib/node_modules/npm/bin/npm-cli.js"), "run", "dev"}));
  EXPECT_EQ(npm.working_dir, f.dir.file("web"));
  EXPECT_TRUE(npm.companions.empty());
  EXPECT_EQ(both->companions[1].arguments, std::vector<std::string>{"test"});
  // The action comes from the request and not from the arguments: "cargo test" inside a Run
  // request is still marked Run.
  EXPECT_EQ(both->companions[1].action, Action::Run);
}

// cargo found through a link (rustup's proxies are links to rustup) starts from the canonical path,
// under the link's name.
TEST(ExecutorRequest, CargoFoundThroughALinkKeepsItsName) {
  RequestFixture f;
  fs::create_directories(f.machine.file("links"));
  fs::create_symlink(f.machine.file("bin/cargo"), f.machine.file("links/cargo"));
  // PATH now holds nothing but the folder with the link, so the link is the single way to reach
  // cargo. A rustup proxy chooses the tool to act as from the name it is started under, so losing
  // that name would start the wrong one.
  f.path.emplace("PATH", f.machine.file("links"));
  auto command = check(f, Action::Build, {{"cargo", {"build"}, "Cargo.toml", {}}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, f.machine.file("bin/cargo"));
  EXPECT_EQ(command->program_name, f.machine.file("links/cargo"));
}

// The static site gives a command that no one can start as a program: a marker name, no arguments
// and no required paths, even though the operation listed index.html. The page itself takes the
// manifest's place in the guard.
TEST(ExecutorRequest, StaticSiteIsTheBuiltInMarker) {
  RequestFixture f;
  auto site = check(f, Action::Run, {kStatic});
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(site->program, kStaticSiteProgram);
  EXPECT_TRUE(site->arguments.empty());
  EXPECT_TRUE(site->required_paths.empty());
  EXPECT_EQ(site->working_dir, f.dir.path());
  EXPECT_FALSE(site->check_runtime_files);
  ASSERT_TRUE(site->manifest_guard.manifest);
  EXPECT_EQ(site->manifest_guard.manifest->content, "<html></html>");
}

TEST(ExecutorRequest, StandardStepsAreWrittenByTheirPlanner) {
  // A folder of its own is needed because the shared fixture is a Cargo project, where standard
  // steps are refused.
  Folder dir;
  dir.write("main.cpp", "int main() {}\n");
  const std::string input = dir.write("data/input.txt", "in");
  ProjectSpace project = open_project_root(dir.path()).value();
  // "main.cpp" is among the operation's arguments but does not reach the command; the planner
  // writes its own list.
  const Operation run{"cpp-run", {"main.cpp", "$USER_ARGUMENTS"}, "main.cpp", {"main.cpp"}};
  auto command = validate_executor_request(project, Action::Run, {"a"}, input, {run});
  ASSERT_TRUE(command) << command.error();
  // No step in this test builds that program, so the check accepts a path that an earlier build is
  // expected to fill.
  EXPECT_EQ(command->program, dir.file("target/kovra-app"));
  // The planner's own argument list: no "--" of the package tools' expansion.
  EXPECT_EQ(command->arguments, (std::vector<std::string>{"a", input}));
  EXPECT_TRUE(command->check_runtime_files);
  EXPECT_TRUE(command->companions.empty());
}

// A standard operation that makes two commands (a C++ Test: the compile, then the test program it
// writes) keeps them together and in order in the one flat list of the request.
TEST(ExecutorRequest, TheCommandsOfOneStandardOperationStayTogetherInOrder) {
  Folder dir;
  dir.write("main.cpp", "int main() {}\n");
  dir.write("tests/test_main.cpp", "int main() {}\n");
  ProjectSpace project = open_project_root(dir.path()).value();
  const Operation test{"cpp-test", {"tests/test_main.cpp"}, "main.cpp", {"main.cpp", "tests/test_main.cpp"}};
  // The same operation is sent twice, and each one becomes a compile and a start of the test
  // program. That makes four commands: the first is the result itself and the other three are its
  // companions.
  auto command = validate_executor_request(project, Action::Test, {}, std::nullopt, {test, test});
  ASSERT_TRUE(command) << command.error();
  // The compiler depends on the machine that runs the test, so its path is taken from the first
  // command and looked for again at the third place.
  const std::string compiler = command->program;
  const std::string program = dir.file("target/kovra-tests");
  ASSERT_EQ(command->companions.size(), 3u);
  const std::vector<std::string> order = {command->companions[0].program, command->companions[1].program,
                                          command->companions[2].program};
  EXPECT_EQ(order, (std::vector<std::string>{program, compiler, program}));
  // Companions must not nest, or a caller that walks just this one list would miss commands.
  for (const RunCommand& companion : command->companions) EXPECT_TRUE(companion.companions.empty());
}

}  // namespace
}  // namespace kovra::runtime::process
