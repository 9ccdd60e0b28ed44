/*
 * Checks that the exit cleanup deletes cached folders reached by both routes, the open Project
 * Space and a proposal's source context. Real folders are created, put into the slots and looked
 * for on disk after the call.
 */
#include "app/health/health_exit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/chat/sources/sources.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/states.hpp"
#include "runtime/health/health_workspace.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// A folder cached in a slot, as a finished check leaves it.
fs::path cache_folder(runtime::HealthWorkspaceSlot& slot, const runtime::fixture::Folder& temp,
                      const char* name) {
  const fs::path folder = fs::path(temp.path()) / name;
  fs::create_directories(folder / "target");
  (*slot.lock())->cached = std::make_shared<runtime::HealthWorkspace>(folder, runtime::RootIdentity{});
  return folder;
}

TEST(HealthExit, CachedFoldersOfTheOpenProjectAndOfHeldProposalsAreRemoved) {
  runtime::fixture::Folder project;
  runtime::fixture::Folder temp;
  AppStates states;
  auto open = runtime::open_project_root(project.path());
  ASSERT_TRUE(open.has_value()) << open.error();
  // Cached before the record is copied into the state; the copy shares the slot through its shared
  // pointer, so the cleanup finds this folder.
  const fs::path open_folder = cache_folder(*open->workspace, temp, "kovra-health-aaaaaa");
  **states.projects->space.lock() = *open;

  // A proposal still holds the record of a project opened before.
  auto earlier = runtime::open_project_root(temp.path());
  ASSERT_TRUE(earlier.has_value()) << earlier.error();
  const fs::path earlier_folder = cache_folder(*earlier->workspace, temp, "kovra-health-bbbbbb");
  auto context = std::make_shared<SourceContext>();
  context->project_space = *earlier;
  (*states.plans->lock())->proposals["p"].source_context = context;

  remove_health_workspaces_at_exit(states);
  // The local records still hold both slots here, so the folders are gone because the slots were
  // emptied, not because the records were destroyed.
  EXPECT_FALSE(fs::exists(open_folder));
  EXPECT_FALSE(fs::exists(earlier_folder));
}

}  // namespace
}  // namespace kovra::app
