// The Short Note import through the real dispatcher: the note the user picks from another store
// becomes the open project's, whatever the application had prepared for the project is dropped, a
// cancelled dialog changes nothing, and without an open project or a memory store nothing is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/imports/memory_note.hpp"
#include "app/plans/cache/plans.hpp"
#include "core/hash.hpp"
#include "runtime/memory/note.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

namespace stdfs = std::filesystem;
using core::Json;

const std::string kOtherProject = "project-" + std::string(64, 'b');

class MemoryNoteImport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("main.py", "print('hi')\n");
    // The note of another project's store, one answered turn with its question and answer.
    core::CancellationToken token;
    auto guard = runtime::memory::lock_memory_root(source_root(), token);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    runtime::memory::Entry entry;
    entry.turn = 3;
    entry.intent_class = "COMMAND";
    entry.seed = "s";
    entry.state = "ANSWERED";
    entry.input_hash =
        *runtime::memory::write_original(*guard, kOtherProject, "คำถาม", runtime::memory::kContentText);
    entry.output_hash =
        *runtime::memory::write_original(*guard, kOtherProject, "คำตอบ", runtime::memory::kContentText);
    ASSERT_TRUE(
        runtime::memory::write_short_note(*guard, runtime::memory::Note{1, kOtherProject, 3, {entry}}));
  }

  stdfs::path memory_root() const { return project_.outside() / "memory"; }
  stdfs::path source_root() const { return project_.outside() / "copy" / ".evk" / "Reference"; }
  stdfs::path source_note() const { return source_root() / "ShortNote" / kOtherProject / "note.json"; }

  std::unique_ptr<ChatPage> open_page(bool with_store, bool with_project) {
    auto page = std::make_unique<ChatPage>(
        service_.origin(), with_store ? std::optional<stdfs::path>(memory_root()) : std::nullopt);
    if (with_project) page->open_project(project_.root());
    if (with_store && with_project) {
      // The open project's own note, one turn in, which the import backs up and replaces.
      auto turn =
          runtime::memory::advance_input_turn(memory_root(), page->project_id(), core::CancellationToken());
      EXPECT_EQ(turn.value_or(0), 1u);
    }
    return page;
  }

  // A proposal the application holds for the open project, as a turn leaves it.
  std::string hold_proposal(ChatPage& page) {
    Proposal p;
    p.project_id = page.project_id();
    p.issue_id = "issue-1";
    p.answer = "answer";
    return store_new_proposal(*page.states.plans, std::move(p)).value();
  }

  std::uint64_t input_turn(ChatPage& page) {
    return runtime::memory::read_input_turn(memory_root(), page.project_id(), core::CancellationToken())
        .value();
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
};

TEST_F(MemoryNoteImport, ThePickedNoteBecomesTheOpenProjectsAndWhatWasPreparedForItIsDropped) {
  auto page = open_page(true, true);
  const std::string proposal = hold_proposal(*page);
  page->app.picked_files = std::vector<std::string>{source_note().string()};
  auto [ok, reply] = page->call(1, "import_memory_note", Json::object());
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["status"], "IMPORTED");
  EXPECT_EQ(reply["entries"], 1);
  EXPECT_EQ(reply["inputTurn"], 3);
  EXPECT_TRUE(reply["backup"].get<std::string>().starts_with("DesktopBackups/" + page->project_id() + "/"));
  EXPECT_EQ(page->app.last_dialog->title, kNoteDialogTitle);
  EXPECT_EQ(input_turn(*page), 3u);
  EXPECT_FALSE(get_live_proposal(*page->states.plans, proposal).has_value());
  EXPECT_FALSE((**page->states.activity->slot.lock()).has_value());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(MemoryNoteImport, ACancelledDialogChangesNothing) {
  auto page = open_page(true, true);
  const std::string proposal = hold_proposal(*page);
  const std::uint64_t before = input_turn(*page);
  page->app.picked_files = std::nullopt;
  auto [ok, reply] = page->call(1, "import_memory_note", Json::object());
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_TRUE(reply.is_null());
  EXPECT_EQ(input_turn(*page), before);
  EXPECT_TRUE(get_live_proposal(*page->states.plans, proposal).has_value());
  EXPECT_FALSE((**page->states.activity->slot.lock()).has_value());
}

TEST_F(MemoryNoteImport, WithoutAnOpenProjectOrAMemoryStoreNothingIsAsked) {
  const struct {
    const char* name;
    bool with_store;
    bool with_project;
    std::string_view message;
  } cases[] = {
      {"no open project", true, false, kNoteNoProject},
      {"no memory store", false, true, kNoteNoStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = open_page(c.with_store, c.with_project);
    page->app.picked_files = std::vector<std::string>{source_note().string()};
    auto [ok, reply] = page->call(1, "import_memory_note", Json::object());
    ASSERT_FALSE(ok);
    EXPECT_EQ(reply, std::string(c.message));  // a refusal before any dialog is its message alone
    EXPECT_FALSE(page->app.last_dialog.has_value());
    EXPECT_FALSE((**page->states.activity->slot.lock()).has_value());
  }
}

}  // namespace
}  // namespace kovra::app::testing
