// Where a TypeScript project's runtime files and dependency tools are looked up, and which Node tools
// and package managers are found.
#include "runtime/node/typescript_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/test_support.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/node/node_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using testing_process::ScratchDir;
using namespace testing_node;
namespace fs = std::filesystem;

// Builds small project trees on disk, runs the path lookups against them and compares the exact
// path or error text that comes back. Runtime files, dependency scripts and paths that cross a
// mount are tried first, then the purely textual path checks, and last the choice of Node tools
// and package managers. That last test also steers the lookup through environment variables and
// the working directory, so its scoped overrides have to stay alive while the calls run.
TEST(TypescriptRuntime, RuntimePathCases) {
  ScratchDir dir;
  touch(dir.file("dist/index.html"));
  touch(dir.file("real/file.js"));
  // Both links point at a file or folder inside the project, so the refusals below come from the
  // link itself and not from where it leads. One link sits in the middle of a path, the other at
  // its end.
  fs::create_directory_symlink(dir.file("real"), dir.file("linked"));
  fs::create_symlink(dir.file("real/file.js"), dir.file("link.js"));
  fs::create_directories(dir.file("folder"));
  struct Case {
    const char* rel;
    const char* error;  // nullptr: accepted
  };
  // The spelling is judged apart from the file: "./dist/index.html" and "dist//index.html" name a
  // file that exists and are still invalid. An existing folder gets the "outside project" text.
  const Case cases[] = {
      {"dist/index.html", nullptr},
      {"./dist/index.html", "Node runtime path invalid"},
      {"dist//index.html", "Node runtime path invalid"},
      {"dist\\index.html", "Node runtime path invalid"},
      {"C:/x", "Node runtime path invalid"},
      {"../x", "Node runtime path invalid"},
      {"/etc/passwd", "Node runtime path invalid"},
      {"dist/", "Node runtime path invalid"},
      {"", "Node runtime path invalid"},
      {"dist/missing.html", "Node runtime file unavailable"},
      {"linked/file.js", "Node runtime does not follow links"},
      {"link.js", "Node runtime does not follow links"},
      {"folder", "Node runtime path outside project"},
  };
  for (const auto& c : cases) {
    auto result = check_runtime_path(dir.path(), c.rel);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test at the first failure, which keeps the dereference below from
      // reading a result that holds an error.
      ASSERT_TRUE(result) << c.rel << ": " << result.error();
      EXPECT_EQ(*result, dir.path() + "/" + c.rel);
    } else {
      ASSERT_FALSE(result) << c.rel;
      EXPECT_EQ(result.error(), c.error) << c.rel;
    }
  }
}

TEST(TypescriptRuntime, DependencyToolCases) {
  ScratchDir project;
  ScratchDir outside;
  // Dependency scripts may be reached through a link, unlike runtime files, as long as the target
  // stays in this node_modules. Here vite/bin leads into the .pnpm folder beside it.
  touch(project.file("node_modules/.pnpm/vite@8/node_modules/vite/bin/vite.js"));
  fs::create_directories(project.file("node_modules/vite"));
  fs::create_directory_symlink(project.file("node_modules/.pnpm/vite@8/node_modules/vite/bin"),
                               project.file("node_modules/vite/bin"));
  touch(outside.file("evil.js"));
  // The link's own path lies in node_modules but its target does not, so this refusal depends on
  // where the link ends.
  fs::create_symlink(outside.file("evil.js"), project.file("node_modules/evil.js"));
  EXPECT_TRUE(dependency_tool_path(project.path(), "node_modules/vite/bin/vite.js"));
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/evil.js").error(),
            "Dependency tool outside node_modules");
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/none.js").error(),
            "Dependency tool unavailable");
  // No file x exists either, yet the error is "invalid" and not "unavailable": the ".." decides
  // the result.
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/../x").error(),
            "Dependency tool path invalid");

  ScratchDir linked;
  // The same script was accepted through the real project above; only the linked node_modules
  // folder makes the difference.
  fs::create_directory_symlink(project.file("node_modules"), linked.file("node_modules"));
  EXPECT_EQ(dependency_tool_path(linked.path(), "node_modules/vite/bin/vite.js").error(),
            "node_modules cannot be an external link");
  ScratchDir empty;
  EXPECT_EQ(dependency_tool_path(empty.path(), "node_modules/vite/bin/vite.js").error(),
            "Dependencies unavailable");
}

// A folder below the project that is another mount (a tmpfs here; a network or FUSE mount on a
// user's machine) is never read through, neither for a runtime file nor for a dependency's script.
TEST(TypescriptRuntime, PathsThatCrossAMountAreRefused) {
  ScratchDir project;
  fs::create_directories(project.file("dist"));
  fs::create_directories(project.file("node_modules/vite"));
  // This file stays on the project's own filesystem and serves as the control: its "read" shows
  // that the mount causes the other two refusals.
  touch(project.file("node_modules/own/bin.js"));
  auto report = testing::with_tmpfs_mounted({project.file("dist"), project.file("node_modules/vite")}, [&] {
    // The files are created after mounting, because a mount hides whatever its folder held before.
    touch(project.file("dist/index.html"));
    touch(project.file("node_modules/vite/bin.js"));
    std::string out;
    auto page = check_runtime_path(project.path(), "dist/index.html");
    out += page ? "read" : page.error();
    auto script = dependency_tool_path(project.path(), "node_modules/vite/bin.js");
    out += "|" + (script ? std::string("read") : script.error());
    auto own = dependency_tool_path(project.path(), "node_modules/own/bin.js");
    out += "|" + (own ? std::string("read") : own.error());
    return out;
  });
  if (!report) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*report, "Node runtime path outside project|Dependency tool outside node_modules|read");
}

TEST(TypescriptRuntime, DisplayFormAndConfigurationPaths) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work\\app"), "C:\\work\\app");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\app"), "\\\\server\\share\\app");
  EXPECT_EQ(strip_verbatim_prefix("/home/u/app"), "/home/u/app");
  // The byte 0xFF can't occur in UTF-8, so the display form carries U+FFFD in its place, encoded
  // as EF BF BD.
  EXPECT_EQ(strip_verbatim_prefix("/home/u/\xff"), "/home/u/\xEF\xBF\xBD");

  // This check is looser than the runtime path check: "." parts and doubled slashes pass. Names
  // such as .git, .env and .aws are refused at the start of a path or deeper in it.
  const std::pair<const char*, bool> paths[] = {
      {"src/./a.ts", true},  {"a//b", true},  {"", false},       {"/a", false},
      {"a\\b", false},       {"c:x", false},  {"a/../b", false}, {".git/config", false},
      {"x/.codex/y", false}, {".env", false}, {"x/.aws", false},
  };
  for (const auto& [path, ok] : paths) EXPECT_EQ(is_project_relative_path(path), ok) << path;
}

TEST(TypescriptRuntime, NodeToolsAndPackageManagers) {
  fixture::Folder machine;
  fixture::Folder dir;
  dir.write("package.json", "{}");
  touch(dir.file("node_modules/typescript/bin/tsc"));
  touch(dir.file("node_modules/vite/bin/vite.js"));
  touch(dir.file("node_modules/npm/bin/npm-cli.js"));  // the project's own copy is never used
  const std::string node = machine.tool("prefix/bin/node");
  touch(machine.file("prefix/lib/node_modules/npm/bin/npm-cli.js"));
  // pnpm 9, as npm installs it: its package names the script.
  touch(machine.file("other/lib/node_modules/pnpm/bin/pnpm.cjs"));
  touch(machine.file("other/lib/node_modules/pnpm/package.json"),
        R"({"name": "pnpm", "bin": {"pnpm": "bin/pnpm.cjs"}})");
  // The folder stays empty. As a PATH entry it is enough to lead to other/lib/node_modules, where
  // pnpm lies.
  fs::create_directories(machine.file("other/bin"));
  fixture::ScopedEnv cargo("CARGO_HOME", std::nullopt);
  fixture::ScopedEnv home("HOME", std::nullopt);
  // The project folder comes first on PATH, so its own npm copy would have the best chance of
  // being picked by mistake.
  fixture::ScopedEnv path("PATH",
                          dir.path() + ":" + machine.file("prefix/bin") + ":" + machine.file("other/bin"));
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);

  EXPECT_EQ(node_tool_path(*project, "tsc").value(), dir.file("node_modules/typescript/bin/tsc"));
  EXPECT_EQ(node_tool_path(*project, "vite").value(), dir.file("node_modules/vite/bin/vite.js"));
  // vitest is a known tool that isn't installed here, while eslint is refused by name; the two
  // errors keep these cases apart.
  EXPECT_EQ(node_tool_path(*project, "vitest").error(), "Dependency tool unavailable");
  EXPECT_EQ(node_tool_path(*project, "eslint").error(), "Unsupported Node tool");

  EXPECT_EQ(resolve_package_manager(*project, "npm").value(),
            machine.file("prefix/lib/node_modules/npm/bin/npm-cli.js"));
  EXPECT_EQ(resolve_package_manager(*project, "pnpm").value(),
            machine.file("other/lib/node_modules/pnpm/bin/pnpm.cjs"));
  EXPECT_EQ(resolve_package_manager(*project, "yarn").error(),
            "ไม่พบ CLI yarn ที่ติดตั้งคู่กับ Node.js หรือ global npm prefix");
  EXPECT_EQ(resolve_package_manager(*project, "bun").error(), "Unsupported package manager");

  // Neither script.js nor a.js exists in the project, so preparing succeeds without them and only
  // carries the names along.
  auto command = prepare_node_operation(*project, process::Action::Test, {"script.js", "--flag"}, {"a.js"});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, node);
  EXPECT_EQ(command->tool_root, project->captured_root);  // checked again right before the start
  EXPECT_EQ(command->arguments, (std::vector<std::string>{"script.js", "--flag"}));
  EXPECT_EQ(command->working_dir, dir.path());
  EXPECT_EQ(command->project_id, project->id);
  EXPECT_EQ(command->required_paths, std::vector<std::string>{"a.js"});
  EXPECT_FALSE(command->check_runtime_files);
  EXPECT_EQ(command->action, process::Action::Test);
  ASSERT_TRUE(command->manifest_guard.manifest);
  EXPECT_EQ(command->manifest_guard.manifest->content, "{}");

  {
    // A relative PATH entry names wherever the desktop runs, here a folder holding a yarn script.
    fixture::Folder elsewhere;
    touch(elsewhere.file("lib/node_modules/yarn/bin/yarn.js"));
    fs::create_directories(elsewhere.file("bin"));
    // The entry "bin" is relative and the trailing colon adds an empty entry, which by convention
    // means the current folder.
    fixture::ScopedEnv relative("PATH", machine.file("prefix/bin") + ":bin:");
    const auto here = fs::current_path();
    // From here "bin" would resolve to elsewhere/bin, with a yarn script in the matching lib
    // folder. The lookup must still report yarn as missing.
    fs::current_path(elsewhere.path());
    EXPECT_EQ(resolve_package_manager(*project, "yarn").error(),
              "ไม่พบ CLI yarn ที่ติดตั้งคู่กับ Node.js หรือ global npm prefix");
    // The old working directory is restored before the temporary folder goes out of scope. The
    // check above is an EXPECT, so a mismatch doesn't skip this line.
    fs::current_path(here);
  }

  fixture::ScopedEnv no_node("PATH", machine.file("other/bin"));
  // With no node on PATH, even the unsupported "bun" reports the missing node, so that error takes
  // precedence. rfind with position 0 returns 0 only when the text starts with the given words.
  EXPECT_EQ(resolve_package_manager(*project, "bun").error().rfind("ไม่พบ node ในเครื่อง", 0), 0u);
  EXPECT_EQ(prepare_node_operation(*project, process::Action::Build, {}, {}).error().rfind("ไม่พบ node", 0),
            0u);
}

}  // namespace
}  // namespace kovra::runtime
