// The run input picker through the real dispatcher: one file chosen in a single-file dialog that
// starts in the project root, remembered by its canonical path under a fresh input id (one per
// project, at most eight projects), nothing kept for a cancelled dialog or a refused choice, and the
// self-test modes' fixed file in place of the dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/runs/input_picker.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Tests call pick_runtime_input through the page and compare the reply with the picked_inputs
// table kept in the run state. SetUp opens a project in the mode that takes a fixed file, so a
// test about the dialog has to call without_fixture before its first pick. The dialog is scripted
// through page_->app: picked_files is the user's choice, unavailable makes showing it fail, and
// last_dialog keeps the options it was opened with. table() reads the state back as a copy, so
// results from before and after a pick can be compared.
class RuntimeInputPick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("main.py", "print(input())\n");
    page_ = std::make_unique<ChatPage>(service_.origin());
    page_->open_project(project_.root());
  }
  // The Api state of the normal mode, where the dialog is shown.
  void without_fixture() {
    // Moves the state out of the old Api under its lock and hands it to a new one, so what opening
    // the project put there carries over. The old Api is left moved-from and is dropped by the
    // next assignment.
    ApiInner inner = std::move(**lock_api(*page_->states.api));
    page_->states.api = std::make_shared<Api>("desktop-" + core::new_uuid_v4(), std::nullopt, std::nullopt,
                                              false, std::move(inner));
  }
  // The file lies outside the project root, so a pick has to accept paths from elsewhere. The
  // temporary stream closes at the end of its statement, so the content is on disk before the path
  // is returned.
  std::string outside_file(const std::string& name) {
    const fs::path path = project_.outside() / "inputs" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "3\n";
    return path.string();
  }
  std::pair<bool, Json> pick(const std::string& project_id) {
    return page_->call(++call_, "pick_runtime_input", {{"projectId", project_id}});
  }
  // Copies the table while the lock is held and releases it on return, so a following pick can
  // take the lock. The ordered map also makes begin() a fixed entry to compare.
  std::map<std::string, RunInputEntry> table() {
    auto data = *page_->states.runs->lock();
    return {data->picked_inputs.begin(), data->picked_inputs.end()};
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t call_ = 0;
};

TEST_F(RuntimeInputPick, TheChosenFileIsRememberedByItsCanonicalPathOncePerProject) {
  without_fixture();
  const std::string target = outside_file("ข้อมูล.txt");
  const fs::path link = project_.outside() / "inputs" / "latest.txt";
  // The link and its target have different names, so the checks below can tell which was used:
  // latest.txt is chosen, but the reply and the table must show ข้อมูล.txt.
  fs::create_symlink(target, link);
  page_->app.picked_files = std::vector<std::string>{link.string()};

  auto [ok, reply] = pick(page_->project_id());
  ASSERT_TRUE(ok) << reply;
  ASSERT_TRUE(page_->app.last_dialog.has_value());
  EXPECT_EQ(page_->app.last_dialog->title, std::string(kPickInputTitle));
  EXPECT_EQ(page_->app.last_dialog->folder, project_.root().string());
  EXPECT_FALSE(page_->app.last_dialog->multiple);
  EXPECT_TRUE(page_->app.last_dialog->filters.empty());
  // Comparing the whole text proves that the reply holds the id and the name and nothing else; the
  // file's path stays out of it.
  EXPECT_EQ(reply.dump(), R"({"id":")" + reply["id"].get<std::string>() + R"(","name":"ข้อมูล.txt"})");
  const std::string first = reply["id"];
  EXPECT_TRUE(core::parses_as_uuid(first));
  // 36 characters is the hyphenated form, 32 hex digits and 4 hyphens; a bare 32-digit id would
  // fail here.
  EXPECT_EQ(first.size(), 36u);
  ASSERT_EQ(table().size(), 1u);
  EXPECT_EQ(table().at(first).path, fs::canonical(target).string());
  EXPECT_EQ(table().at(first).project_id, page_->project_id());

  // A second pick replaces the project's first choice.
  auto [again_ok, again] = pick(page_->project_id());
  ASSERT_TRUE(again_ok) << again;
  EXPECT_NE(again["id"], first);
  // One entry that is the new id means the first id is gone, not merely joined by a second.
  ASSERT_EQ(table().size(), 1u);
  EXPECT_TRUE(table().contains(again["id"].get<std::string>()));
}

TEST_F(RuntimeInputPick, ACancelledDialogOrARefusedChoiceKeepsNothing) {
  without_fixture();
  page_->app.picked_files = std::vector<std::string>{outside_file("kept.txt")};
  // A successful pick first, so the cases have an entry they could wrongly drop or replace; with
  // an empty table such a loss would not show.
  ASSERT_TRUE(pick(page_->project_id()).first);
  const auto before = table();

  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> chosen;  // none: the user cancels
    std::string project_id;
    std::pair<bool, Json> reply;
  };
  const std::string project = page_->project_id();
  // A cancel is a success with a null reply, while the other cases fail with a text. Their project
  // or path is wrong in one respect each, so the text shows which check refused.
  const Case cases[] = {
      {"cancelled", std::nullopt, project, {true, nullptr}},
      {"another project",
       std::vector<std::string>{outside_file("a.txt")},
       "project-other",
       {false, std::string(kProjectChanged)}},
      {"a folder",
       std::vector<std::string>{project_.outside().string()},
       project,
       {false, std::string(kInputNotAFile)}},
      {"a missing file",
       std::vector<std::string>{(project_.outside() / "gone.txt").string()},
       project,
       {false, std::string(kInputNotFound)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page_->app.picked_files = c.chosen;
    EXPECT_EQ(pick(c.project_id), c.reply);
    EXPECT_EQ(table().size(), before.size());
    // The size alone would miss a replacement: one entry swapped for another still counts 1, but
    // under a new id.
    EXPECT_EQ(table().begin()->first, before.begin()->first);
  }
  page_->app.unavailable = true;  // the window could not show the dialog
  EXPECT_EQ(pick(project), (std::pair<bool, Json>{false, std::string(kPickInputFailed)}));
}

TEST_F(RuntimeInputPick, TheTableHoldsTheChoicesOfEightProjects) {
  without_fixture();
  {
    // The inner block releases the lock before pick needs the same table.
    auto data = *page_->states.runs->lock();
    for (int i = 0; i < 8; ++i)
      data->picked_inputs["input-" + std::to_string(i)] = {"project-" + std::to_string(i), "/x"};
  }
  page_->app.picked_files = std::vector<std::string>{outside_file("ninth.txt")};
  // The open project has no entry among project-0 to project-7, so its choice would be the ninth.
  // It is refused, and no older entry is evicted for it.
  EXPECT_EQ(pick(page_->project_id()), (std::pair<bool, Json>{false, std::string(kInputTableFull)}));
  EXPECT_EQ(table().size(), 8u);

  // One of the eight may still choose again: its own entry makes room.
  {
    auto data = *page_->states.runs->lock();
    data->picked_inputs["input-0"].project_id = page_->project_id();
  }
  auto [ok, reply] = pick(page_->project_id());
  ASSERT_TRUE(ok) << reply;
  // 8 entries, less input-0, plus the new one, gives 8 again: the project's old entry must be
  // discounted before the limit is applied.
  EXPECT_EQ(table().size(), 8u);
  EXPECT_FALSE(table().contains("input-0"));
  EXPECT_EQ(table().at(reply["id"].get<std::string>()).project_id, page_->project_id());
}

TEST_F(RuntimeInputPick, TheSelfTestModesTakeTheFixedFileWithoutADialog) {
  // The fixed file does not exist yet, and its absence gives the same refusal as a missing file
  // chosen in the dialog.
  EXPECT_EQ(pick(page_->project_id()), (std::pair<bool, Json>{false, std::string(kInputNotFound)}));
  project_.write("input-ไทย.txt", "3\n");
  auto [ok, reply] = pick(page_->project_id());
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["name"], "input-ไทย.txt");
  // Still empty after both picks, so the dialog was not opened for the failed one either.
  EXPECT_FALSE(page_->app.last_dialog.has_value());
}

}  // namespace
}  // namespace kovra::app::testing
