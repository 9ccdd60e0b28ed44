// File → import of a draft against the full-turn scenario, the service a user without a Kovra service
// tries the application with: a project exported to a draft in one home is imported into an empty
// folder from a fresh home, through the application's own commands, and the scenario's answers to the
// import pass the desktop's own checks of them. The imported project is then the open one, and the
// scenario goes on with it as with any opened project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/chat/harness.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/raw_import.hpp"
#include "tests/fixture_service/sample_projects.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;
using runtime::testing::TempProject;

TEST(FullTurnImport, ADraftExportedInOneHomeIsImportedInAFreshOneAndItsProjectRuns) {
  fixture::FixtureService service;
  ASSERT_TRUE(service.start().has_value());
  fixture::serve_full_turn(service);

  TempProject source;
  for (const auto& [path, text] : fixture::sample_python_project()) source.write(path, text);
  const fs::path draft = source.outside() / "kovra-draft.txt";
  ChatPage exporter(service.origin(), source.outside() / "home");
  exporter.open_project(source.root());
  exporter.app.saved_file = platform::shell::SavedFile{draft.string(), false};
  auto [exported_ok, exported] =
      exporter.call(1, "export_raw_project", {{"projectId", exporter.project_id()}});
  ASSERT_TRUE(exported_ok) << exported.dump();

  // A fresh home: no project open, no memory; the user picks the draft, then an empty folder.
  TempProject target;
  const fs::path folder = target.outside() / "imported";
  fs::create_directory(folder);
  ChatPage importer(service.origin(), target.outside() / "home");
  importer.app.picked_files = std::vector<std::string>{draft.string()};
  importer.app.picked_folder = folder.string();
  auto [imported_ok, imported] = importer.call(1, "import_raw_project", Json::object());
  ASSERT_TRUE(imported_ok) << imported.dump();
  EXPECT_EQ(imported["status"], "IMPORTED");
  EXPECT_EQ(TempProject::files_below(folder), TempProject::files_below(source.root()));
  EXPECT_EQ(sent_to(service, fixture::kRawImportPrepareRoute).size(), 1u);
  EXPECT_EQ(sent_to(service, fixture::kRawImportCommitRoute).size(), 1u);

  const std::string project_id = importer.project_id();
  EXPECT_EQ(imported["project"]["id"], project_id);
  auto [decided, decision] = importer.call(2, "runtime_ui_decision", {{"projectId", project_id}});
  ASSERT_TRUE(decided) << decision.dump();
  EXPECT_EQ(decision["project_kind"], "PYTHON") << decision.dump();
  for (const char* action : {"build", "test", "run"}) EXPECT_EQ(decision["actions"][action], true) << action;
}

}  // namespace
}  // namespace kovra::app::testing
