/*
 * Exercises the two path checks against real files and links in scratch folders. One test runs a
 * table of relative paths through check_runtime_path, the other builds a linked node_modules tree
 * for dependency_tool_path. Both compare the exact error texts, so rewording a message in the
 * runtime breaks them.
 */
#include "runtime/typescript_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process/test_support.hpp"

namespace kovra::runtime {
namespace {

using testing_process::ScratchDir;
namespace fs = std::filesystem;

// Parent folders are created first because ofstream does not make them. The temporary stream
// closes at the end of its statement, so the content is written before the caller goes on.
void touch(const std::string& path, const std::string& content = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST(TypescriptRuntime, RuntimePathCases) {
  ScratchDir dir;
  touch(dir.file("dist/index.html"));
  touch(dir.file("real/file.js"));
  // The two links fail by different routes with the same text: "linked/file.js" is stopped by the
  // kernel midway, while "link.js" is opened as a link and caught by the file type test.
  fs::create_directory_symlink(dir.file("real"), dir.file("linked"));
  fs::create_symlink(dir.file("real/file.js"), dir.file("link.js"));
  fs::create_directories(dir.file("folder"));
  struct Case {
    const char* rel;
    const char* error;  // nullptr: accepted
  };
  // "/etc/passwd" needs no rule of its own: splitting it gives an empty first component, just as
  // "dist/" gives an empty last one.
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
      // A fatal assertion is needed here, because error() may not be called on a result that holds
      // a value.
      ASSERT_FALSE(result) << c.rel;
      EXPECT_EQ(result.error(), c.error) << c.rel;
    }
  }
}

TEST(TypescriptRuntime, DependencyToolCases) {
  ScratchDir project;
  ScratchDir outside;
  // Imitates a pnpm layout, where the visible package folder links to files stored deeper in the
  // same node_modules.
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
  // Refused from the text alone, so it does not matter that no such file exists.
  EXPECT_EQ(dependency_tool_path(project.path(), "node_modules/../x").error(),
            "Dependency tool path invalid");

  // The tool does exist behind this link, so the refusal comes from node_modules itself being a
  // link.
  ScratchDir linked;
  fs::create_directory_symlink(project.file("node_modules"), linked.file("node_modules"));
  EXPECT_EQ(dependency_tool_path(linked.path(), "node_modules/vite/bin/vite.js").error(),
            "node_modules cannot be an external link");
  ScratchDir empty;
  EXPECT_EQ(dependency_tool_path(empty.path(), "node_modules/vite/bin/vite.js").error(),
            "Dependencies unavailable");
}

}  // namespace
}  // namespace kovra::runtime
