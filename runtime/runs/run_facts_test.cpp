/*
 * Runs the requirement scan on a real temporary folder holding one file, first while it exists and
 * then after its removal.
 */
#include "runtime/runs/run_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

TEST(RequirementScan, GivesTheCatalogueAndTheFactsOrTheFirstFailure) {
  fixture::Folder folder;
  folder.write("app.py", "print('hi')\n");
  auto project = open_project_root(folder.path());
  ASSERT_TRUE(project) << project.error();
  auto scanned = scan_for_requirements(*project);
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->catalogue.manifest.size(), 1u);
  EXPECT_EQ(scanned->catalogue.manifest[0].path, "app.py");
  EXPECT_TRUE(scanned->runtime_facts.contains("observations"));
  // The project was opened before the removal, so the failure below comes from the scan call and
  // not from opening.
  std::filesystem::remove_all(folder.path());
  EXPECT_FALSE(scan_for_requirements(*project).has_value());  // the folder is gone
}

}  // namespace
}  // namespace kovra::runtime::runs
