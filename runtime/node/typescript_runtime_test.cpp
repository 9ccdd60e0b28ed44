#include "runtime/node/typescript_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>

#include "core/hash.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/kinds/runtime_web.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using testing_process::ScratchDir;
namespace fs = std::filesystem;

void touch(const std::string& path, const std::string& content = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST(TypescriptRuntime, RuntimePathCases) {
  ScratchDir dir;
  touch(dir.file("dist/index.html"));
  touch(dir.file("real/file.js"));
  fs::create_directory_symlink(dir.file("real"), dir.file("linked"));
  fs::create_symlink(dir.file("real/file.js"), dir.file("link.js"));
  fs::create_directories(dir.file("folder"));
  struct Case {
    const char* rel;
    const char* error;  // nullptr: accepted
  };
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
  touch(project.file("node_modules/.pnpm/vite@8/node_modules/vite/bin/vite.js"));
  fs::create_directories(project.file("node_modules/vite"));
  fs::create_directory_symlink(project.file("node_modules/.pnpm/vite@8/node_modules/vite/bin"),
                               project.file("node_modules/vite/bin"));
  touch(outside.file("evil.js"));
  fs::create_symlink(outside.file("evil.js"), project.file("node_modules/evil.js"));
  EXPECT_TRUE(dependency_tool_path(project.path(), "node_modules/vite/bin/vite.js"));
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/evil.js").error(),
            "Dependency tool outside node_modules");
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/none.js").error(),
            "Dependency tool unavailable");
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/../x").error(),
            "Dependency tool path invalid");

  ScratchDir linked;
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
  touch(project.file("node_modules/own/bin.js"));
  auto report = testing::with_tmpfs_mounted({project.file("dist"), project.file("node_modules/vite")}, [&] {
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
  EXPECT_EQ(strip_verbatim_prefix("/home/u/\xff"), "/home/u/\xEF\xBF\xBD");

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
  touch(machine.file("other/lib/node_modules/pnpm/bin/pnpm.cjs"));
  fs::create_directories(machine.file("other/bin"));
  fixture::ScopedEnv cargo("CARGO_HOME", std::nullopt);
  fixture::ScopedEnv home("HOME", std::nullopt);
  fixture::ScopedEnv path("PATH",
                          dir.path() + ":" + machine.file("prefix/bin") + ":" + machine.file("other/bin"));
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);

  EXPECT_EQ(node_tool_path(*project, "tsc").value(), dir.file("node_modules/typescript/bin/tsc"));
  EXPECT_EQ(node_tool_path(*project, "vite").value(), dir.file("node_modules/vite/bin/vite.js"));
  EXPECT_EQ(node_tool_path(*project, "vitest").error(), "Dependency tool unavailable");
  EXPECT_EQ(node_tool_path(*project, "eslint").error(), "Unsupported Node tool");

  EXPECT_EQ(resolve_package_manager(*project, "npm").value(),
            machine.file("prefix/lib/node_modules/npm/bin/npm-cli.js"));
  EXPECT_EQ(resolve_package_manager(*project, "pnpm").value(),
            machine.file("other/lib/node_modules/pnpm/bin/pnpm.cjs"));
  EXPECT_EQ(resolve_package_manager(*project, "yarn").error(),
            "ไม่พบ CLI yarn ที่ติดตั้งคู่กับ Node.js หรือ global npm prefix");
  EXPECT_EQ(resolve_package_manager(*project, "bun").error(), "Unsupported package manager");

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
    fixture::ScopedEnv relative("PATH", machine.file("prefix/bin") + ":bin:");
    const auto here = fs::current_path();
    fs::current_path(elsewhere.path());
    EXPECT_EQ(resolve_package_manager(*project, "yarn").error(),
              "ไม่พบ CLI yarn ที่ติดตั้งคู่กับ Node.js หรือ global npm prefix");
    fs::current_path(here);
  }

  fixture::ScopedEnv no_node("PATH", machine.file("other/bin"));
  EXPECT_EQ(resolve_package_manager(*project, "bun").error().rfind("ไม่พบ node ในเครื่อง", 0), 0u);
  EXPECT_EQ(prepare_node_operation(*project, process::Action::Build, {}, {}).error().rfind("ไม่พบ node", 0),
            0u);
}

// The failure text of a result, so that an unexpected success fails the comparison instead of
// reading an error that is not there.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

// ---- Captured tool run ----

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An executable script at rel in the folder.
std::string script(const fixture::Folder& folder, const std::string& rel, const std::string& body) {
  const std::string path = folder.write(rel, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CapturedToolRun, AnswerCases) {
  fixture::Folder tools;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  const std::string a200(200, 'a');
  const Case cases[] = {
      {"version", "printf 'v20.11.1\\n'\n", {"--version"}, "v20.11.1"},
      {"failing", "printf 'v20.11.1\\n'\nexit 1\n", {}, std::nullopt},
      {"long", "printf '" + a200 + "'\n", {}, std::string(128, 'a')},
      // A two-byte character at bytes 128 and 129 is cut by the cap.
      {"cut", "printf '" + std::string(127, 'a') + "\\303\\251'\n", {}, std::nullopt},
      {"not_utf8", "printf 'v1\\377'\n", {}, std::nullopt},
      {"stderr_only", "echo oops >&2\n", {}, ""},
      // U+3000 and U+00A0 are Unicode white space too.
      {"unicode_space", "printf '\\343\\200\\200 v1.2\\302\\240\\r\\n'\n", {}, "v1.2"},
      {"arguments", "printf '%s|' \"$@\"\n", {"a b", "", "--x=\"y\""}, "a b||--x=\"y\"|"},
      {"working_folder", "pwd\n", {}, tools.file("bin")},
      {"input_closed", "read line && echo read || echo none\n", {}, "none"},
  };
  for (const auto& c : cases) {
    const std::string program = script(tools, std::string("bin/") + c.name, c.body);
    EXPECT_EQ(run_tool_captured(program, c.arguments), c.expected) << c.name;
  }
}

TEST(CapturedToolRun, ProgramsThatCannotAnswer) {
  fixture::Folder tools;
  tools.write("bin/plain.txt", "not a program");
  EXPECT_EQ(run_tool_captured(tools.file("bin/missing"), {}), std::nullopt);
  EXPECT_EQ(run_tool_captured(tools.file("bin/plain.txt"), {}), std::nullopt);
  const std::string crashing = script(tools, "bin/crash", "kill -SEGV $$\n");
  EXPECT_EQ(run_tool_captured(crashing, {}), std::nullopt);
  // A bare name has no folder to run in and is never searched for.
  EXPECT_EQ(run_tool_captured("sh", std::vector<std::string>{"-c", "echo v1"}), std::nullopt);
}

TEST(CapturedToolRun, EnvironmentIsCleaned) {
  fixture::Folder tools;
  fixture::ScopedEnv home("HOME", std::nullopt);
  fixture::ScopedEnv node_options("NODE_OPTIONS", "--require /tmp/x.js");
  fixture::ScopedEnv cargo("CARGO_HOME", "/opt/cargo");
  fixture::ScopedEnv rustup("RUSTUP_AUTO_INSTALL", "1");
  const std::string program =
      script(tools, "bin/env",
             "printf '%s|%s|%s|%s' \"${HOME-none}\" \"${NODE_OPTIONS-none}\" \"${CARGO_HOME-none}\" "
             "\"$RUSTUP_AUTO_INSTALL\"\n");
  EXPECT_EQ(run_tool_captured(program, {}), "none|none|/opt/cargo|0");

  const auto environment = captured_tool_environment();
  EXPECT_EQ(environment.back(), "RUSTUP_AUTO_INSTALL=0");
  for (const auto& entry : environment) {
    EXPECT_FALSE(entry.starts_with("HOME=") || entry.starts_with("NODE_OPTIONS=")) << entry;
  }
}

TEST(CapturedToolRun, DeadlineEndsTheTool) {
  fixture::Folder tools;
  const std::string sleeper = script(tools, "bin/sleeper", "echo v1\nsleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tool_captured(sleeper, {}), std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  // Far below the sleeper's 30 s; the first run of a test program also starts the run keeper.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(CapturedToolRun, LeftoverProcessesDoNotHoldTheAnswer) {
  fixture::Folder tools;
  // The background sleeper keeps the output pipe open after the tool itself has exited.
  const std::string program = script(tools, "bin/forking", "sleep 30 &\necho $! > \"$0.pid\"\necho v2\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tool_captured(program, {}), "v2");
  // Far below the sleeper's 30 s; the first run of a test program also starts the run keeper.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const long pid = std::stol(read_all(program + ".pid"));
  EXPECT_FALSE(testing_process::alive(static_cast<pid_t>(pid)));
}

TEST(CapturedToolRun, RealNodeVersion) {
  fixture::Folder empty;
  auto node = find_tool_in_cargo_or_path(empty.path(), "node");
  if (!node) GTEST_SKIP() << "node is not installed";
  auto version = run_tool_captured(*node, std::vector<std::string>{"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->starts_with("v")) << *version;
  EXPECT_EQ(version->find('\n'), std::string::npos);
}

// ---- Dependency receipt ----

std::string document_hash(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string document = "[";
  for (const auto& [name, content] : files) {
    if (document.size() > 1) document += ",";
    document += "[\"" + name + "\",\"" + core::sha256_label(content) + "\"]";
  }
  return core::sha256_label(document + "]");
}

TEST(DependencyReceipt, HashCoversInputsInOrder) {
  fixture::Folder dir;
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  EXPECT_EQ(compute_dependency_hash(*project).value(), core::sha256_label("[]"));

  dir.write("yarn.lock", "# yarn\n");
  dir.write("package.json", "{\"name\":\"app\"}");
  dir.write("README.md", "not an input");
  const std::string two = document_hash({{"package.json", "{\"name\":\"app\"}"}, {"yarn.lock", "# yarn\n"}});
  EXPECT_EQ(compute_dependency_hash(*project).value(), two);
  EXPECT_EQ(two.size(), 71u);

  // Same bytes written again: times play no part.
  dir.write("package.json", "{\"name\":\"app\"}");
  EXPECT_EQ(compute_dependency_hash(*project).value(), two);
  dir.write("package.json", "{\"name\":\"apq\"}");
  EXPECT_NE(compute_dependency_hash(*project).value(), two);

  for (const char* name : {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml"})
    dir.write(name, name);
  EXPECT_EQ(compute_dependency_hash(*project).value(),
            document_hash({{"package.json", "{\"name\":\"apq\"}"},
                           {"package-lock.json", "package-lock.json"},
                           {"npm-shrinkwrap.json", "npm-shrinkwrap.json"},
                           {"pnpm-lock.yaml", "pnpm-lock.yaml"},
                           {"yarn.lock", "# yarn\n"}}));
}

TEST(DependencyReceipt, WritesTheHashIntoNodeModules) {
  fixture::Folder dir;
  dir.write("package.json", "{}");
  dir.write("yarn.lock", "lock");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  ASSERT_FALSE(fs::exists(dir.file("node_modules")));
  ASSERT_TRUE(write_dependency_receipt(*project));
  const std::string receipt = read_all(dir.file("node_modules/.kovra-dependencies.json"));
  EXPECT_EQ(receipt, document_hash({{"package.json", "{}"}, {"yarn.lock", "lock"}}));
  EXPECT_EQ(receipt.size(), 71u);  // no quotes, no line feed
  // Private like every record the application keeps.
  struct stat st {};
  ASSERT_EQ(::stat(dir.file(std::string(kDependencyReceiptPath)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("node_modules").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A lockfile appearing later changes the current hash, and the receipt no longer matches it.
  dir.write("package-lock.json", "{}");
  EXPECT_NE(compute_dependency_hash(*project).value(), receipt);

  // Writing again replaces the whole content and leaves no temporary file behind.
  ASSERT_TRUE(write_dependency_receipt(*project));
  EXPECT_EQ(read_all(dir.file("node_modules/.kovra-dependencies.json")),
            compute_dependency_hash(*project).value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("node_modules")), fs::directory_iterator()), 1);
}

TEST(DependencyReceipt, ReplacesAHardLinkedReceiptWithoutWritingThroughIt) {
  fixture::Folder dir;
  fixture::Folder outside;
  dir.write("package.json", "{}");
  const std::string victim = outside.write("victim.txt", "keep me");
  fs::create_directories(dir.file("node_modules"));
  fs::create_hard_link(victim, dir.file("node_modules/.kovra-dependencies.json"));
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  ASSERT_TRUE(write_dependency_receipt(*project));
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_EQ(read_all(dir.file("node_modules/.kovra-dependencies.json")),
            document_hash({{"package.json", "{}"}}));
}

TEST(DependencyReceipt, RefusalCases) {
  struct Case {
    const char* name;
    std::function<void(const fixture::Folder& dir, const fixture::Folder& outside)> arrange;
    std::string error;  // empty: the preview's message for the oversized lockfile
  };
  const Case cases[] = {
      {"modules_link",
       [](const auto& dir, const auto& outside) {
         fs::create_directory_symlink(outside.path(), dir.file("node_modules"));
       },
       "Dependency directory cannot be a link"},
      {"dangling_modules_link",
       [](const auto& dir, const auto& outside) {
         fs::create_directory_symlink(outside.file("gone"), dir.file("node_modules"));
       },
       "Cannot create dependency receipt directory"},
      {"receipt_link_to_nothing",
       [](const auto& dir, const auto& outside) {
         fs::create_directories(dir.file("node_modules"));
         fs::create_symlink(outside.file("made.txt"), dir.file("node_modules/.kovra-dependencies.json"));
       },
       "Dependency receipt cannot be a link"},
      {"modules_is_a_file", [](const auto& dir, const auto&) { dir.write("node_modules", "file"); },
       "Cannot record completed dependency installation"},
      {"receipt_is_a_folder",
       [](const auto& dir, const auto&) {
         fs::create_directories(dir.file("node_modules/.kovra-dependencies.json/x"));
       },
       "Cannot record completed dependency installation"},
      {"lockfile_too_large",
       [](const auto& dir, const auto&) {
         fs::create_directories(dir.file("node_modules"));
         dir.write("package-lock.json", std::string(3'000'000, ' '));
       },
       ""},
  };
  for (const auto& c : cases) {
    fixture::Folder dir;
    fixture::Folder outside;
    dir.write("package.json", "{}");
    c.arrange(dir, outside);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    std::string expected = c.error;
    if (expected.empty()) expected = error_of(preview_file(*project, project->id, "package-lock.json"));
    auto result = write_dependency_receipt(*project);
    EXPECT_EQ(error_of(result), expected) << c.name;
    // Nothing was written anywhere: not at a link's target, not beside the project.
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
    EXPECT_FALSE(fs::is_regular_file(dir.file("node_modules/.kovra-dependencies.json"))) << c.name;
  }
}

// ---- tsconfig reading ----

TEST(TsconfigReading, JsoncCases) {
  struct Case {
    std::string text;
    const char* expected;  // compact JSON, or the error text
  };
  const Case cases[] = {
      {"", "Invalid tsconfig JSON/JSONC"},
      {"\xEF\xBB\xBF{}", "Invalid tsconfig JSON/JSONC"},
      {"{\"a\":1} // to the end", "{\"a\":1}"},
      {"// first\r\n{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1} /* never closed", "Unclosed tsconfig comment"},
      {"/*/ {\"a\":1} */ {}", "{}"},
      {"/**/{\"a\":/* in */2}", "{\"a\":2}"},
      {"{\"a\":\"x//y/*z*/\"}", "{\"a\":\"x//y/*z*/\"}"},
      {"{\"a\":\"q\\\"//\" // c\n}", "{\"a\":\"q\\\"//\"}"},
      {"{\"a\":\"\\\\\"}//x", "{\"a\":\"\\\\\"}"},
      {"[1,2,]", "[1,2]"},
      {"{\"a\":1, /* last */ \n\t}", "{\"a\":1}"},
      {"{\"a\":[\",]\",\",}\"]}", "{\"a\":[\",]\",\",}\"]}"},
      {"[1],", "Invalid tsconfig JSON/JSONC"},
      {"[1, \n", "Invalid tsconfig JSON/JSONC"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{'a':1}", "Invalid tsconfig JSON/JSONC"},
      {"{a:1}", "Invalid tsconfig JSON/JSONC"},
      {"{} x", "Invalid tsconfig JSON/JSONC"},
      {"# comment\n{}", "Invalid tsconfig JSON/JSONC"},
      {std::string(300, '[') + std::string(300, ']'), "Invalid tsconfig JSON/JSONC"},
      {"{\"a\":1e400}", "Invalid tsconfig JSON/JSONC"},
      {"[-1e309]", "Invalid tsconfig JSON/JSONC"},
      {std::string("{}\0{\"a\":1}", 10), "Invalid tsconfig JSON/JSONC"},
  };
  for (const auto& c : cases) {
    auto value = read_jsonc(c.text);
    EXPECT_EQ(value ? core::canonical(*value) : value.error(), c.expected) << c.text;
  }
}

class TsconfigProject : public ::testing::Test {
 protected:
  fixture::Folder dir_;

  std::expected<core::Json, std::string> read(const std::string& path = "tsconfig.json") {
    auto project = open_project_root(dir_.path());
    if (!project) return std::unexpected(project.error());
    in_progress_.clear();
    cache_.clear();
    return read_tsconfig(*project, path, in_progress_, cache_);
  }

  TsconfigInProgress in_progress_;
  TsconfigCache cache_;
};

TEST_F(TsconfigProject, ExtendsMergesCompilerOptionsOnly) {
  dir_.write(
      "tsconfig.json",
      "{\"extends\":\"./base.json\",\"compilerOptions\":{\"outDir\":\"build\"},\"include\":[\"src\"]}");
  dir_.write("base.json",
             "{\"extends\":\"root.json\",\"compilerOptions\":{\"strict\":true,\"outDir\":\"dist\","
             "\"paths\":{\"@b/*\":[\"b/*\"]}},\"include\":[\"lib\"],\"files\":[\"x.ts\"],"
             "\"references\":[{\"path\":\"./other.json\"}]}");
  dir_.write("root.json",
             "{\"compilerOptions\":{\"target\":\"es2022\",\"paths\":{\"@r/*\":[\"r/*\"]},\"strict\":false}}");
  dir_.write("other.json", "{\"compilerOptions\":{\"noEmit\":true}}");
  auto value = read();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(core::canonical(*value),
            "{\"compilerOptions\":{\"outDir\":\"build\",\"paths\":{\"@b/*\":[\"b/*\"]},\"strict\":true,"
            "\"target\":\"es2022\"},\"extends\":\"./base.json\",\"include\":[\"src\"]}");
  // Every file was read once and kept; nothing is left in progress.
  EXPECT_TRUE(in_progress_.empty());
  EXPECT_EQ(cache_.size(), 4u);
  EXPECT_EQ(core::canonical(cache_.at("other.json")), "{\"compilerOptions\":{\"noEmit\":true}}");

  dir_.write("tsconfig.json", "{\"extends\":\"base2.json\"}");
  dir_.write("base2.json", "{\"include\":[\"src\"]}");
  EXPECT_EQ(core::canonical(read().value()), "{\"compilerOptions\":{},\"extends\":\"base2.json\"}");
}

// A hostile project: one large configuration named by tens of thousands of references. It is read
// once and never copied per reference, so the read ends at once instead of after minutes.
TEST_F(TsconfigProject, ManyReferencesToOneLargeConfigurationAreCheckedOnce) {
  std::string big = "{\"include\":[";
  for (int i = 0; i < 60'000; ++i) big += (i ? ",\"src/f" : "\"src/f") + std::to_string(i) + "\"";
  dir_.write("big.json", big + "]}");
  std::string root = "{\"references\":[";
  for (int i = 0; i < 60'000; ++i) root += i ? ",{\"path\":\"./big.json\"}" : "{\"path\":\"big.json\"}";
  dir_.write("tsconfig.json", root + "]}");
  auto value = read();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_EQ(cache_.at("big.json")["include"].size(), 60'000u);
}

TEST_F(TsconfigProject, CachedConfigurationsAreNotReadAgain) {
  dir_.write("tsconfig.json", "{\"references\":[{\"path\":\"a.json\"},{\"path\":\"./a.json\"}]}");
  dir_.write("a.json", "{}");
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(read());
  fs::remove(dir_.file("a.json"));
  // The same set and cache serve a later read within the same top-level call.
  EXPECT_EQ(core::canonical(read_tsconfig(*project, "a.json", in_progress_, cache_).value()), "{}");
}

TEST_F(TsconfigProject, ReferenceLimit) {
  auto references = [&](int count, bool repeat_first) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      const std::string name = "r" + std::to_string(repeat_first && i == count - 1 ? 0 : i) + ".json";
      dir_.write(name, "{}");
      list += (list.empty() ? "" : ",") + std::string("{\"path\":\"") + name + "\"}";
    }
    dir_.write("tsconfig.json", "{\"references\":[" + list + "]}");
  };
  references(7, false);
  EXPECT_TRUE(read());
  EXPECT_EQ(cache_.size(), 8u);
  references(8, true);  // the eighth names the first again: read once, counted once
  EXPECT_TRUE(read());
  references(8, false);
  EXPECT_EQ(error_of(read()), "Too many tsconfig references");
}

TEST_F(TsconfigProject, NestedConfigurationsResolveBesideTheirHolder) {
  dir_.write("packages/app/tsconfig.json", "{\"extends\":\"./base.json\"}");
  dir_.write("packages/app/base.json", "{\"compilerOptions\":{\"rootDir\":\"src\"}}");
  dir_.write("base.json", "{\"compilerOptions\":{\"rootDir\":\"wrong\"}}");
  EXPECT_EQ(core::canonical(read("packages/app/tsconfig.json").value()),
            "{\"compilerOptions\":{\"rootDir\":\"src\"},\"extends\":\"./base.json\"}");
  dir_.write("packages/app/tsconfig.json", "{\"extends\":\"../../tsconfig.base.json\"}");
  EXPECT_EQ(error_of(read("packages/app/tsconfig.json")), "tsconfig path outside project");
}

TEST_F(TsconfigProject, RefusalCases) {
  dir_.write("base.json", "{\"compilerOptions\":{\"outDir\":\"../x\"}}");
  dir_.write("b.json", "{\"extends\":\"./tsconfig.json\"}");
  dir_.write("bad.json", "{\"a\":");
  dir_.write("latin1.json", "{\"a\":\"\xE9\"}");
  const std::pair<const char*, const char*> cases[] = {
      {"{\"extends\":\"b.json\"}", "tsconfig cycle"},
      {"{\"references\":[{\"path\":\"tsconfig.json\"}]}", "tsconfig cycle"},
      {"{\"extends\":[\"a.json\",\"b.json\"]}", "Unsupported tsconfig extends"},
      {"{\"extends\":null}", "Unsupported tsconfig extends"},
      {"{\"extends\":\"../base.json\"}", "tsconfig path outside project"},
      {"{\"extends\":\"./\"}", "tsconfig path outside project"},
      {"{\"extends\":\"./base.json\"}", "tsconfig path outside project"},
      {"{\"extends\":\"bad.json\"}", "Invalid tsconfig JSON/JSONC"},
      {"{\"references\":{}}", "Invalid tsconfig references"},
      {"{\"references\":[\"a.json\"]}", "Invalid tsconfig reference"},
      {"{\"references\":[{\"path\":1}]}", "Invalid tsconfig reference"},
      {"{\"references\":[{}]}", "Invalid tsconfig reference"},
      {"{\"references\":[{\"path\":\"./packages/app\"}]}", "tsconfig must name an in-project JSON file"},
      {"{\"references\":[{\"path\":\".git/config.json\"}]}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"outDir\":\"../dist\"}}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"outDir\":\"C:/out\"}}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"baseUrl\":\"/abs\"}}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"tsBuildInfoFile\":5}}", "tsconfig path outside project"},
      {"{\"include\":\"src/**/*\"}", "tsconfig patterns outside project"},
      {"{\"exclude\":[\"a\",1]}", "tsconfig patterns outside project"},
      {"{\"files\":[\"x/.env\"]}", "tsconfig patterns outside project"},
      {"{\"compilerOptions\":{\"typeRoots\":[\"../types\"]}}", "tsconfig path array outside project"},
      {"{\"compilerOptions\":{\"rootDirs\":\"src\"}}", "tsconfig path array outside project"},
      {"{\"compilerOptions\":{\"paths\":{\"@/*\":\"src/*\"}}}", "tsconfig aliases outside project"},
      {"{\"compilerOptions\":{\"paths\":[]}}", "tsconfig aliases outside project"},
      {"{\"compilerOptions\":{\"paths\":{\"@/*\":[\"src/*\",\"a\\\\b\"]}}}",
       "tsconfig aliases outside project"},
  };
  for (const auto& [text, error] : cases) {
    dir_.write("tsconfig.json", text);
    auto value = read();
    EXPECT_EQ(error_of(value), error) << text;
  }

  // The preview's own messages pass through unchanged.
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  dir_.write("tsconfig.json", "{\"extends\":\"@scope/config/tsconfig.json\"}");
  EXPECT_EQ(error_of(read()), error_of(preview_file(*project, project->id, "@scope/config/tsconfig.json")));
  dir_.write("tsconfig.json", "{\"extends\":\"latin1.json\"}");
  EXPECT_EQ(error_of(read()), error_of(preview_file(*project, project->id, "latin1.json")));
}

TEST_F(TsconfigProject, AcceptedPathsAndNames) {
  dir_.write(
      "tsconfig.json",
      "{\"include\":[\"src/**/*\",\"./types\"],\"exclude\":[],\"compilerOptions\":{\"outDir\":\"dist\","
      "\"rootDirs\":[\"a\",\"b//c\"],\"paths\":{\"../not-a-path\":[\"src/*\"]},\"typeRoots\":[]}}");
  EXPECT_EQ(error_of(read()), "(succeeded)");
  for (const char* path :
       {"../tsconfig.json", "tsconfig.jsonc", "TSCONFIG.JSON", ".git/x.json", "/tsconfig.json", ""}) {
    EXPECT_EQ(error_of(read(path)), "tsconfig must name an in-project JSON file") << path;
  }
}

TEST(TsconfigReading, LinkResolution) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"tsconfig.json", "./base.json", "base.json"},
      {"tsconfig.json", "base.json", "base.json"},
      {"packages/app/tsconfig.json", "./base.json", "packages/app/base.json"},
      {"packages/app/tsconfig.json", "@scope/cfg/tsconfig.json", "packages/app/@scope/cfg/tsconfig.json"},
      {"a/b.json", "././c.json", "a/./c.json"},
      {"a/b.json", "../c.json", nullptr},
      {"a/b.json", "/c.json", nullptr},
      {"a/b.json", "./", nullptr},
      {"a/b.json", "C:\\c.json", nullptr},
  };
  for (const auto& [holder, link, expected] : cases) {
    auto resolved = resolve_tsconfig_link(holder, link);
    if (expected == nullptr) {
      EXPECT_EQ(error_of(resolved), "tsconfig path outside project") << link;
    } else {
      EXPECT_EQ(resolved.value(), expected) << link;
    }
  }
}

// ---- Node project facts ----

using core::Json;

TEST(NodeVersionText, Form) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"v22.3.0", true},
      {"v0.0.0", true},
      {"v+1.+2.+3", true},
      {"v4294967295.0.1", true},
      {"v4294967296.0.1", false},
      {"v22.3.0-nightly", false},
      {"v22.3", false},
      {"22.3.0", false},
      {"v22.3.0.1", false},
      {"v22..0", false},
      {"v+.1.2", false},
      {"v-1.2.3", false},
      {"V22.3.0", false},
      {"v22.3.0 ", false},
      {"v00000000001.2.3", false},
      {"v", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_node_version_text(text), expected) << text;
}

class NodeFacts : public ::testing::Test {
 protected:
  NodeFacts()
      : cargo_("CARGO_HOME", std::nullopt),
        home_("HOME", std::nullopt),
        path_("PATH", machine_.file("prefix/bin")) {
    node_answer("v22.3.0\n");
    touch(machine_.file("prefix/lib/node_modules/npm/bin/npm-cli.js"));
  }

  // What the stand-in Node.js prints for "--version".
  void node_answer(const std::string& text) {
    script(machine_, "prefix/bin/node", "printf '%s' '" + text + "'\n");
  }

  std::expected<Json, std::string> collect() {
    auto project = open_project_root(dir_.path());
    EXPECT_TRUE(project) << project.error();
    return collect_node_facts(*project);
  }

  Json facts() {
    auto result = collect();
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  fixture::Folder machine_;
  fixture::Folder dir_;
  fixture::ScopedEnv cargo_;
  fixture::ScopedEnv home_;
  fixture::ScopedEnv path_;
};

// "compilerOptions.types" reaches the facts distinct and bounded, and the facts say when it was cut.
TEST_F(NodeFacts, TypesListIsDistinctAndBounded) {
  struct Case {
    int distinct;
    int repeats;
    std::size_t kept;
    bool limited;
  };
  for (const Case& c : {Case{3, 1000, 3, false}, Case{128, 2, 128, false}, Case{100'000, 1, 128, true}}) {
    std::string types;
    for (int r = 0; r < c.repeats; ++r)
      for (int i = 0; i < c.distinct; ++i)
        types += (types.empty() ? "\"t" : ",\"t") + std::to_string(i) + "\"";
    dir_.write("package.json", "{}");
    dir_.write("tsconfig.json", "{\"compilerOptions\":{\"types\":[" + types + "]}}");
    const Json result = facts();
    const Json& kept = result["tsconfig"]["compilerOptions"]["types"];
    EXPECT_EQ(kept.size(), c.kept) << c.distinct;
    EXPECT_EQ(kept.front(), "t0");
    EXPECT_EQ(result["tsconfig_types_limited"], c.limited) << c.distinct;
    EXPECT_EQ(result["configuration_review"]["declared_types"].size(), c.kept) << c.distinct;
    EXPECT_EQ(result["configuration_review"].value("declared_types_limited", false), c.limited);
  }
}

TEST_F(NodeFacts, NoRootManifestIsNull) {
  dir_.write("app/package.json", "{}");
  dir_.write("tsconfig.json", "{}");
  const Json result = facts();
  EXPECT_TRUE(result.is_null());
}

TEST_F(NodeFacts, WholeFactsOfAProject) {
  const std::string manifest =
      R"({"name":"app","private":true,"engines":{"node":">=20"},"packageManager":"npm@10",
    "imports":{"#a":"./a.js"},"peerDependencies":{"react":"*"},
    "scripts":{"build":"tsc","lint":"eslint .","start":7},
    "dependencies":{"left":"^1","right":"^2"},"devDependencies":{"typescript":"^5"}})";
  dir_.write("package.json", manifest);
  dir_.write("package-lock.json", R"({"packages":{"node_modules/left":{"version":"1.2.3"},
    "node_modules/typescript":{"version":"5.4.5"}},"dependencies":{"right":{"version":"2.0.0"}}})");
  dir_.write("yarn.lock", "# yarn\n");
  dir_.write(".yarnrc.yml", "nodeLinker: node-modules\n");
  dir_.write("tsconfig.json", R"({"compilerOptions":{"strict":true}})");
  dir_.write("index.html", "<!doctype html>");
  dir_.write("dist/index.html", "<!doctype html>");
  dir_.write("src/main.js", "fetch('/api/items')");
  touch(dir_.file("node_modules/typescript/bin/tsc"));
  touch(dir_.file("node_modules/vite/bin/vite.js"));
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  ASSERT_TRUE(write_dependency_receipt(*project));

  const Json result = facts();
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config_path_integrity",
                                            "configuration_review",
                                            "dependency_hash",
                                            "dependency_receipt",
                                            "dependency_receipt_present",
                                            "entry_exists",
                                            "frontend_exists",
                                            "locked_dependencies",
                                            "locks",
                                            "manager_tools",
                                            "manifest_modified_ns",
                                            "modules_modified_ns",
                                            "node_version",
                                            "package",
                                            "package_parse_error",
                                            "tools",
                                            "tsconfig",
                                            "tsconfig_types_limited",
                                            "web",
                                            "yarn_special_files"}));

  EXPECT_EQ(result["package"],
            Json::parse(R"({"engines":{"node":">=20"},"packageManager":"npm@10","imports":{"#a":"./a.js"},
              "scripts":{"build":"tsc","start":7},"dependencies":{"left":"^1","right":"^2"},
              "devDependencies":{"typescript":"^5"}})"));
  EXPECT_EQ(result["package_parse_error"], false);
  EXPECT_EQ(result["locks"], Json::array({"package-lock.json", "yarn.lock"}));
  EXPECT_EQ(result["yarn_special_files"], Json::array({".yarnrc.yml"}));
  EXPECT_EQ(result["locked_dependencies"],
            Json::parse(R"({"left":{"version":"1.2.3"},"right":{"version":"2.0.0"},
    "typescript":{"version":"5.4.5"}})"));
  EXPECT_EQ(result["tsconfig"], Json::parse(R"({"compilerOptions":{"strict":true}})"));
  EXPECT_EQ(result["config_path_integrity"], true);
  EXPECT_EQ(result["configuration_review"]["authority"], "KOVRA_TYPESCRIPT_CONFIGURATION_REVIEW");
  EXPECT_EQ(result["web"], find_runtime_web_probes(*project).value());
  EXPECT_EQ(result["web"]["api_paths"], Json::array({"/api/items"}));
  EXPECT_EQ(result["tools"], (Json{{"node", true}, {"tsc", true}, {"vite", true}, {"vitest", false}}));
  EXPECT_EQ(result["manager_tools"], (Json{{"npm", true}, {"pnpm", false}, {"yarn", false}}));
  EXPECT_EQ(result["node_version"], "v22.3.0");
  EXPECT_EQ(result["dependency_hash"], compute_dependency_hash(*project).value());
  // The receipt just written records exactly the current manifest and lockfiles.
  EXPECT_EQ(result["dependency_receipt"], result["dependency_hash"]);
  EXPECT_EQ(result["dependency_receipt_present"], true);
  EXPECT_TRUE(result["modules_modified_ns"].is_number_unsigned());
  ASSERT_EQ(result["manifest_modified_ns"].size(), 3u);
  for (const Json& time : result["manifest_modified_ns"]) EXPECT_TRUE(time.is_number_unsigned());
  EXPECT_EQ(result["entry_exists"], true);
  EXPECT_EQ(result["frontend_exists"], true);

  // The times are those of the files themselves, in nanoseconds since 1970.
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.file("yarn.lock").c_str(), &st), 0);
  EXPECT_EQ(result["manifest_modified_ns"][2].get<std::uint64_t>(),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

TEST_F(NodeFacts, BareProjectFoldsEverythingMissing) {
  dir_.write("package.json", "{}");
  fixture::ScopedEnv no_node("PATH", machine_.file("nowhere"));
  const Json result = facts();
  EXPECT_EQ(result["package"], Json::parse(R"({"scripts":{}})"));
  EXPECT_EQ(result["locks"], Json::array());
  EXPECT_EQ(result["locked_dependencies"], Json::object());
  EXPECT_TRUE(result["tsconfig"].is_null());
  EXPECT_EQ(result["config_path_integrity"], false);
  EXPECT_EQ(result["tools"], (Json{{"node", false}, {"tsc", false}, {"vite", false}, {"vitest", false}}));
  EXPECT_EQ(result["manager_tools"], (Json{{"npm", false}, {"pnpm", false}, {"yarn", false}}));
  EXPECT_TRUE(result["node_version"].is_null());
  EXPECT_TRUE(result["dependency_receipt"].is_null());
  EXPECT_EQ(result["dependency_receipt_present"], false);
  EXPECT_TRUE(result["modules_modified_ns"].is_null());
  EXPECT_EQ(result["manifest_modified_ns"].size(), 1u);
  EXPECT_EQ(result["entry_exists"], false);
  EXPECT_EQ(result["frontend_exists"], false);
}

TEST_F(NodeFacts, ManifestThatDoesNotParseOrIsNoObject) {
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"a lone opening brace", "{", true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"scripts\":{\"build\":\"tsc\"}}", true},
      {"an array", R"([{"scripts":{"build":"tsc"}}])", false},
      {"scripts that are no object", R"({"scripts":["build"]})", false},
  };
  dir_.write("package-lock.json", R"({"packages":{"node_modules/a":{"version":"1.0.0"}}})");
  for (const auto& [name, text, parse_error] : cases) {
    SCOPED_TRACE(name);
    dir_.write("package.json", text);
    const Json result = facts();
    EXPECT_EQ(result["package_parse_error"], parse_error);
    EXPECT_EQ(result["package"], Json::parse(R"({"scripts":{}})"));
    EXPECT_EQ(result["locked_dependencies"], Json::object());
  }
  // A repeated key keeps its last value.
  dir_.write("package.json", R"({"engines":1,"engines":2})");
  EXPECT_EQ(facts()["package"]["engines"], 2);
}

TEST_F(NodeFacts, LockedDependencyLookups) {
  std::string names;
  for (int i = 0; i < 200; ++i)
    names += (i ? "," : "") + std::string("\"d") + std::to_string(1000 + i) + "\":\"1\"";
  dir_.write("package.json", R"({"dependencies":{"a":"1","b":"1","c":"1","long":"1","gone":"1"},
    "optionalDependencies":{"a":"1"},"devDependencies":{)" +
                                 names + "}}");
  std::string lock_packages = R"("node_modules/a":{"version":"1.0.0"},"node_modules/b":{"resolved":"x"},
    "node_modules/c":null,"node_modules/long":{"version":")" +
                              std::string(97, '9') + R"("})";
  for (int i = 0; i < 200; ++i)
    lock_packages += ",\"node_modules/d" + std::to_string(1000 + i) + "\":{\"version\":\"1.0.0\"}";
  const std::string shrinkwrap = R"({"packages":{)" + lock_packages + R"(},
    "dependencies":{"b":{"version":"9.9.9"},"c":{"version":"3.0.0"},"gone":{"version":7}}})";
  dir_.write("npm-shrinkwrap.json", shrinkwrap);
  dir_.write("package-lock.json", R"({"packages":{"node_modules/a":{"version":"0.0.1"}}})");

  const Json result = facts();
  EXPECT_EQ(result["locks"], Json::array({"package-lock.json", "npm-shrinkwrap.json"}));
  const Json& locked = result["locked_dependencies"];
  // The shrinkwrap wins; an entry without a version is not looked up again, a null one is; a version
  // over 96 bytes or that is no text is left out.
  EXPECT_EQ(locked["a"], (Json{{"version", "1.0.0"}}));
  EXPECT_FALSE(locked.contains("b"));
  EXPECT_EQ(locked["c"], (Json{{"version", "3.0.0"}}));
  EXPECT_FALSE(locked.contains("long"));
  EXPECT_FALSE(locked.contains("gone"));
  // Of 200 development dependencies, the 128 smallest names.
  std::size_t dev = 0;
  for (const auto& item : locked.items()) dev += item.key().starts_with("d1") ? 1 : 0;
  EXPECT_EQ(dev, 128u);
  EXPECT_TRUE(locked.contains("d1127"));
  EXPECT_FALSE(locked.contains("d1128"));
}

TEST_F(NodeFacts, LockDataThatCannotBeUsed) {
  dir_.write("package.json", R"({"dependencies":{"a":"1"}})");
  const std::string entry = R"({"packages":{"node_modules/a":{"version":"1.0.0"}}})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"over a million bytes", entry + std::string(1'000'001 - entry.size(), ' ')},
      {"not JSON", "{\"packages\":"},
      {"a byte-order mark", "\xEF\xBB\xBF" + entry},
  };
  dir_.write("package-lock.json", entry + std::string(1'000'000 - entry.size(), ' '));
  EXPECT_EQ(facts()["locked_dependencies"], Json::parse(R"({"a":{"version":"1.0.0"}})"))
      << "exactly a million";
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    dir_.write("package-lock.json", text);
    const Json result = facts();
    EXPECT_EQ(result["locks"], Json::array({"package-lock.json"}));
    EXPECT_EQ(result["locked_dependencies"], Json::object());
  }
  // A lockfile that is a link counts as present, so the dependency hash must read it, and the
  // preview refuses links: the facts fail with the preview's words instead of hashing elsewhere.
  fixture::Folder outside;
  outside.write("lock.json", entry);
  fs::remove(dir_.file("package-lock.json"));
  fs::create_symlink(outside.file("lock.json"), dir_.file("package-lock.json"));
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  const auto expected = compute_dependency_hash(*project);
  ASSERT_FALSE(expected);
  EXPECT_EQ(error_of(collect()), expected.error());
}

TEST_F(NodeFacts, OversizedLockfileFailsWithThePreviewMessage) {
  dir_.write("package.json", "{}");
  dir_.write("package-lock.json", std::string(3'000'000, ' '));
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  const auto expected = compute_dependency_hash(*project);
  ASSERT_FALSE(expected);
  EXPECT_EQ(error_of(collect()), expected.error());
}

TEST_F(NodeFacts, DependencyReceiptForms) {
  const std::string hex(64, 'a');
  const std::string upper = "sha256:" + std::string(32, 'A') + std::string(32, '7');
  struct Case {
    const char* name;
    std::function<void(const fixture::Folder&, const fixture::Folder&)> arrange;
    bool present;
    Json receipt;
  };
  const std::vector<Case> cases = {
      {"upper-case digits are reported unchanged",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", upper); }, true, upper},
      {"a trailing line feed",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", upper + "\n"); }, true,
       nullptr},
      {"one digit short",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", upper.substr(0, 70)); }, true,
       nullptr},
      {"not hexadecimal",
       [&](auto& d, auto&) {
         d.write("node_modules/.kovra-dependencies.json", "sha256:" + std::string(63, 'a') + "g");
       },
       true, nullptr},
      {"another prefix",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", "sha512:" + hex); }, true,
       nullptr},
      {"a link to a valid receipt",
       [&](auto& d, auto& o) {
         fs::create_directories(d.file("node_modules"));
         fs::create_symlink(o.write("receipt", "sha256:" + hex),
                            d.file("node_modules/.kovra-dependencies.json"));
       },
       true, nullptr},
      {"node_modules behind a link",
       [&](auto& d, auto& o) {
         o.write("modules/.kovra-dependencies.json", "sha256:" + hex);
         fs::create_directory_symlink(o.file("modules"), d.file("node_modules"));
       },
       true, nullptr},
      {"a folder",
       [&](auto& d, auto&) { fs::create_directories(d.file("node_modules/.kovra-dependencies.json")); }, true,
       nullptr},
      {"missing", [&](auto& d, auto&) { fs::create_directories(d.file("node_modules")); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Folder dir;
    fixture::Folder outside;
    dir.write("package.json", "{}");
    c.arrange(dir, outside);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    auto result = collect_node_facts(*project);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["dependency_receipt_present"], c.present);
    EXPECT_EQ((*result)["dependency_receipt"], c.receipt);
  }
}

TEST_F(NodeFacts, TimesOfTheModulesFolder) {
  dir_.write("package.json", "{}");
  fs::create_directories(dir_.file("node_modules"));
  auto set_time = [&](time_t seconds, long nanos) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("node_modules").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  set_time(5, 7);
  EXPECT_EQ(facts()["modules_modified_ns"], Json(std::uint64_t{5'000'000'007}));
  // Written before 1970: no time to report.
  set_time(-10, 0);
  EXPECT_TRUE(facts()["modules_modified_ns"].is_null());
  // A link is not the folder it names.
  fixture::Folder outside;
  fs::create_directories(outside.file("modules"));
  fs::remove(dir_.file("node_modules"));
  fs::create_directory_symlink(outside.file("modules"), dir_.file("node_modules"));
  EXPECT_TRUE(facts()["modules_modified_ns"].is_null());
}

TEST_F(NodeFacts, PageEntriesMustBePlainFilesInside) {
  const std::vector<std::tuple<
      const char*, std::function<void(const fixture::Folder&, const fixture::Folder&)>, bool, bool>>
      cases = {
          {"both plain files",
           [](auto& d, auto&) {
             d.write("index.html", "x");
             d.write("dist/index.html", "x");
           },
           true, true},
          {"dist/index.html is a folder",
           [](auto& d, auto&) { fs::create_directories(d.file("dist/index.html")); }, false, false},
          {"dist behind a link",
           [](auto& d, auto& o) {
             o.write("dist/index.html", "x");
             fs::create_directory_symlink(o.file("dist"), d.file("dist"));
           },
           false, false},
          {"index.html is a link",
           [](auto& d, auto&) {
             d.write("page.html", "x");
             fs::create_symlink(d.file("page.html"), d.file("index.html"));
           },
           false, false},
      };
  for (const auto& [name, arrange, entry, frontend] : cases) {
    SCOPED_TRACE(name);
    fixture::Folder dir;
    fixture::Folder outside;
    dir.write("package.json", "{}");
    arrange(dir, outside);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    auto result = collect_node_facts(*project);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["entry_exists"], entry);
    EXPECT_EQ((*result)["frontend_exists"], frontend);
  }
}

TEST_F(NodeFacts, NodeVersionAnswers) {
  dir_.write("package.json", "{}");
  const std::vector<std::pair<std::string, Json>> cases = {
      {"v22.3.0\n", "v22.3.0"}, {"  v20.11.1  ", "v20.11.1"}, {"v22.3.0-nightly\n", nullptr},
      {"v22.3\n", nullptr},     {"22.3.0\n", nullptr},        {"", nullptr},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    node_answer(answer);
    EXPECT_EQ(facts()["node_version"], expected);
  }
}

}  // namespace
}  // namespace kovra::runtime
