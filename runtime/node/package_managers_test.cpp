// Which script starts a package manager installed with npm: pnpm's is read from its own package, in
// each of the shapes its releases have had, and from the current pnpm package itself as npm installs
// it (the tests' pinned copy in tests/tools, installed by scripts/install-deps.sh).
#include "runtime/node/package_managers.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/node/node_fixture_test.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime {
namespace {

using namespace testing_node;
namespace fs = std::filesystem;

using Script = std::optional<std::string>;

TEST(PackageCommandScript, IsWhatThePackageNamesForTheCommand) {
  const struct {
    const char* name;
    std::string manifest;            // package.json; empty: none
    std::vector<std::string> files;  // what the package holds besides
    const char* script;              // relative to the package; nullptr: none found
  } cases[] = {
      {"pnpm 9 and 10",
       R"({"name": "pnpm", "bin": {"pnpm": "bin/pnpm.cjs", "pnpx": "bin/pnpx.cjs"}})",
       {"bin/pnpm.cjs"},
       "bin/pnpm.cjs"},
      {"pnpm 11",
       R"({"name": "pnpm", "bin": {"pnpm": "bin/pnpm.mjs", "pn": "bin/pnpm.mjs"}})",
       {"bin/pnpm.mjs"},
       "bin/pnpm.mjs"},
      {"pnpm 12, whose command is its native program",
       R"({"name": "pnpm", "bin": {"pnpm": "pnpm"}})",
       {"pnpm", "bin/pnpm.mjs"},
       "bin/pnpm.mjs"},
      {"a single command under the package's name",
       R"({"name": "pnpm", "bin": "./dist/pnpm.js"})",
       {"dist/pnpm.js"},
       "dist/pnpm.js"},
      {"a single command under another name",
       R"({"name": "other", "bin": "./dist/pnpm.js"})",
       {"dist/pnpm.js"},
       nullptr},
      {"no such command", R"({"name": "pnpm", "bin": {"pn": "bin/pnpm.mjs"}})", {"bin/pnpm.mjs"}, nullptr},
      {"a script that leaves the package", R"({"name": "pnpm", "bin": {"pnpm": "../evil.js"}})", {}, nullptr},
      {"a script that is a folder", R"({"name": "pnpm", "bin": {"pnpm": "bin.js"}})", {"bin.js/x"}, nullptr},
      {"a script the package does not hold",
       R"({"name": "pnpm", "bin": {"pnpm": "bin/pnpm.cjs"}})",
       {},
       nullptr},
      {"a native program without the Node.js entry",
       R"({"name": "pnpm", "bin": {"pnpm": "pnpm"}})",
       {"pnpm"},
       nullptr},
      {"no package.json", "", {"bin/pnpm.cjs"}, nullptr},
      {"a package.json that is no JSON", "{bin", {"bin/pnpm.cjs"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Folder machine;
    touch(machine.file("evil.js"));
    if (!c.manifest.empty()) machine.write("pnpm/package.json", c.manifest);
    for (const std::string& file : c.files) touch(machine.file("pnpm/" + file));
    const std::string package = fs::canonical(machine.file("pnpm")).string();
    EXPECT_EQ(package_command_script(package, "pnpm"),
              c.script == nullptr ? Script() : Script(package + "/" + c.script));
  }
}

// The first line `command` printed, run by the shell.
std::string first_line_of(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return "(no shell)";
  std::array<char, 256> line{};
  const bool read = std::fgets(line.data(), line.size(), out) != nullptr;
  ::pclose(out);
  std::string text = read ? line.data() : "";
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The current pnpm as `npm install -g pnpm` leaves it in Node.js's prefix: found, and its script
// starts pnpm itself.
TEST(PackageCommandScript, FindsTheCurrentPnpmAsNpmInstallsIt) {
  const fs::path installed = fs::path(KOVRA_TEST_TOOLS) / "node_modules/pnpm";
  ASSERT_TRUE(fs::is_regular_file(installed / "package.json"))
      << "the tests' tools are not installed: run scripts/install-deps.sh test";
  const std::string version =
      first_line_of("node -p \"require('" + (installed / "package.json").string() + "').version\"");
  ASSERT_FALSE(version.empty());

  const std::string node = first_line_of("command -v node");
  ASSERT_FALSE(node.empty());

  // Node.js's prefix, with pnpm where npm puts a global package; the machine's own pnpm, if any, is
  // not in sight.
  fixture::Folder machine;
  fixture::Folder project_folder;
  project_folder.write("package.json", "{}");
  machine.tool("prefix/bin/node");
  fs::create_directories(machine.file("prefix/lib/node_modules"));
  fs::create_directory_symlink(installed, machine.file("prefix/lib/node_modules/pnpm"));
  auto project = open_project_root(project_folder.path());
  ASSERT_TRUE(project);
  std::expected<std::string, std::string> found = std::unexpected("not looked up");
  {
    fixture::ScopedEnv path("PATH", machine.file("prefix/bin"));
    found = resolve_package_manager(*project, "pnpm");
  }
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, fs::canonical(installed / kPnpmNodeEntry).string());
  EXPECT_EQ(first_line_of("'" + node + "' '" + *found + "' --version"), version);
}

}  // namespace
}  // namespace kovra::runtime
