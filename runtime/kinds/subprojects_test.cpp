/*
 * Checks the manifest path rules with tables of paths and expected answers, then opens sub-project
 * folders on a real directory tree. The tables need no files, while the second test writes its
 * manifests and a link before it opens the project that the later calls start from.
 */
#include "runtime/kinds/subprojects.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/hash.hpp"

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using fixture::Folder;

TEST(Subprojects, NodeAndCargoManifestPaths) {
  // "Dist" passes because reserved names are compared case-sensitively, and "a/b/c/d/package.json"
  // fails with five components. The last entry is 229 + 13 = 242 bytes, so the 240 limit alone
  // refuses it.
  const std::pair<std::string, bool> node[] = {
      {"package.json", true},
      {"web/package.json", true},
      {"apps/site/ui/package.json", true},
      {"Dist/package.json", true},
      {"a/b/c/d/package.json", false},
      {"Package.json", false},
      {"web/package.JSON", false},
      {".hidden/package.json", false},
      {"./package.json", false},
      {"web//package.json", false},
      {"/package.json", false},
      {"web\\package.json", false},
      {"c:package.json", false},
      {"node_modules/x/package.json", false},
      {"dist/package.json", false},
      {std::string(229, 'a') + "/package.json", false},
  };
  for (const auto& [path, ok] : node) EXPECT_EQ(is_node_manifest_path(path), ok) << path;
  const std::pair<std::string, bool> cargo[] = {
      {"Cargo.toml", true},  {"crates/app/Cargo.toml", true}, {"target/x/Cargo.toml", false},
      {"Cargo.lock", false}, {"a/b/c/d/Cargo.toml", false},   {"package.json", false},
  };
  for (const auto& [path, ok] : cargo) EXPECT_EQ(node_manifest_beside_cargo(path), ok) << path;
}

TEST(Subprojects, OpeningANodeProjectFolder) {
  Folder dir;
  dir.write("package.json", "{}");
  dir.write("web/package.json", "{}");
  dir.write("apps/ui/package.json", "{}");
  dir.write("real/package.json", "{}");
  fs::create_directory_symlink(dir.file("real"), dir.file("linked"));
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project) << project.error();

  // The root manifest leaves an empty folder part, so the project itself comes back.
  auto root = open_node_manifest_dir(*project, "package.json");
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->root, project->root);
  EXPECT_EQ(root->id, project->id);

  auto web = open_node_manifest_dir(*project, "apps/ui/package.json");
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ(web->root, dir.file("apps/ui"));
  EXPECT_EQ(web->captured_root, project->root);
  // The id follows the sub-project's own folder, while the captured root above stays the parent's.
  EXPECT_EQ(web->id, project_id_for(dir.file("apps/ui")));

  // No dist folder was written, yet the answer is the path rule's message, because that check runs
  // before any file access.
  EXPECT_EQ(open_node_manifest_dir(*project, "dist/package.json").error(),
            "Invalid in-project Node manifest");
  // The preview already refuses a manifest reached through a link; the folder walk never follows one.
  EXPECT_FALSE(open_node_manifest_dir(*project, "linked/package.json"));
  EXPECT_FALSE(open_node_manifest_dir(*project, "missing/package.json"));
}

}  // namespace
}  // namespace kovra::runtime
