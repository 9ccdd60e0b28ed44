// Export of a project to a raw draft and import of the draft into an empty folder, through the real
// dispatcher and the fixture service; every refusal leaves the target folder, the open project and the
// request table as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/network_error.hpp"
#include "app/imports/raw_draft.hpp"
#include "app/imports/raw_export.hpp"
#include "app/imports/raw_import.hpp"
#include "app/imports/raw_import_record.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/raw_import.hpp"

namespace kovra::app::testing {
namespace {

namespace stdfs = std::filesystem;
using runtime::testing::TempProject;

// The tests run export_raw_project and import_raw_project through a ChatPage whose app fields hold
// the dialogs' answers, set just before each call. Export writes the open project as one JSON
// draft; import sends a draft to the service as a prepare and then a commit, and the target gets
// its files only when both answers are accepted. Tests that need another service script or another
// open project build their own service and page, so requests and state do not mix. After a refusal
// they compare the target folder and, where it matters, the open project, the request table and
// the activity slot.
void write_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  // Binary mode keeps line ends as given. The stream is a temporary, so the file is closed before
  // the function returns and the import can read it whole.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A draft as the export writes it, of these (path, content, content_hash) files.
std::string draft_of(const std::vector<std::array<std::string, 3>>& files) {
  // The hash is taken from the caller and not computed here, so a case can pair a content with a
  // hash that does not belong to it.
  core::Json list = core::Json::array();
  for (const auto& [path, content, hash] : files)
    list.push_back({{"content", content}, {"content_hash", hash}, {"relative_path", path}});
  return core::Json{{"files", list}, {"format", kRawDraftFormat}}.dump(2);
}

std::array<std::string, 3> file(std::string path, std::string content) {
  // The hash is computed before content is moved into the array; afterwards the string could no
  // longer be relied on.
  std::string hash = core::sha256_label(content);
  return {std::move(path), std::move(content), std::move(hash)};
}

class RawProject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    page_ = std::make_unique<ChatPage>(service_.origin());
    // Names and contents outside ASCII, a nested folder, and the characters the draft escapes.
    source_.write("main.py", "print(\"สวัสดี\")\n\tx = '\\\\'\n");
    source_.write("เอกสาร/บันทึก.md", "# หัวข้อ\r\nข้อความ \x1f จบ");
    source_.write("src/app.ts", "export const a = 1;\n");
    // Opened after the three files are written, so they are in the project from its first scan.
    page_->open_project(source_.root());
    stdfs::create_directory(empty_folder());
  }

  // Beside the source project and not in it, because the export refuses a target inside the
  // project.
  stdfs::path draft_path() const { return source_.outside() / "kovra-draft.txt"; }
  stdfs::path empty_folder() const { return target_.outside() / "imported"; }

  // Sets the save dialog's answer and exports the open project. replace_confirmed is what the
  // dialog reports about overwriting; it defaults to false, which is enough while the target does
  // not exist. Each call takes a fresh id from next_.
  std::pair<bool, core::Json> export_to(const stdfs::path& path, bool replace_confirmed = false) {
    page_->app.saved_file = platform::shell::SavedFile{path.string(), replace_confirmed};
    return page_->call(next_++, "export_raw_project", {{"projectId", page_->project_id()}});
  }
  // Answers both dialogs in advance, the draft's and the target folder's, then imports. The reply
  // is returned as a success flag with its value or error.
  std::pair<bool, core::Json> import_from(const stdfs::path& draft, const stdfs::path& folder) {
    page_->app.picked_files = std::vector<std::string>{draft.string()};
    page_->app.picked_folder = folder.string();
    return page_->call(next_++, "import_raw_project", core::Json::object());
  }

  fixture::FixtureService service_;
  std::unique_ptr<ChatPage> page_;
  TempProject source_;
  TempProject target_;
  std::uint64_t next_ = 1;
};

TEST_F(RawProject, ExportThenImportIntoAnEmptyFolderGivesTheSameTreeByteForByte) {
  fixture::serve_raw_import(service_, {});
  auto [exported_ok, exported] = export_to(draft_path());
  ASSERT_TRUE(exported_ok) << exported.dump();
  // The whole reply is compared, so it also shows that left_out is absent when no file was left
  // out.
  EXPECT_EQ(
      exported,
      (core::Json{
          {"files", 3}, {"path", draft_path().string()}, {"provider_attempts", 0}, {"status", "EXPORTED"}}));
  EXPECT_EQ(page_->app.last_save_dialog->suggested_name, "kovra-draft.txt");
  // The dialog is told to ask about replacing a file; its answer comes back as the
  // replace_confirmed flag that export_to sets.
  EXPECT_TRUE(page_->app.last_save_dialog->ask_replace);

  auto [imported_ok, imported] = import_from(draft_path(), empty_folder());
  ASSERT_TRUE(imported_ok) << imported.dump();
  // Compares paths together with contents, so a changed line end or a lost control character fails
  // here as a missing file would.
  EXPECT_EQ(TempProject::files_below(empty_folder()), TempProject::files_below(source_.root()));
  EXPECT_EQ(imported["status"], "IMPORTED");
  EXPECT_EQ(imported["provider_attempts"], 0);
  EXPECT_EQ(imported["files"].size(), 3u);
  // The reported root is the resolved path, so the expected one is made canonical too, in case the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(imported["project"]["root"], stdfs::canonical(empty_folder()).string());
  EXPECT_TRUE(imported["project"]["stepsRefused"].is_null());
  // The imported folder is the open Project Space, under the id sent to the service.
  EXPECT_EQ(page_->project_id(), imported["project"]["id"]);
  const auto prepared = sent_to(service_, fixture::kRawImportPrepareRoute);
  const auto committed = sent_to(service_, fixture::kRawImportCommitRoute);
  ASSERT_EQ(prepared.size(), 1u);
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(prepared[0]["project_id"], page_->project_id());
  // The draft goes to the service as the exact text of the file, not parsed and written anew.
  EXPECT_EQ(prepared[0]["raw_draft"], TempProject::read_file(draft_path()));
  EXPECT_EQ(committed[0]["ticket"], "ticket-1");
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A draft imported into a folder below one that others may write becomes the open project like any
// other, and its summary says from the start why no step of it starts there, naming that folder.
TEST_F(RawProject, AnImportBelowAFolderOthersMayWriteSaysItsStepsAreRefused) {
  fixture::serve_raw_import(service_, {});
  auto [exported_ok, exported] = export_to(draft_path());
  ASSERT_TRUE(exported_ok) << exported.dump();
  const stdfs::path shared = target_.outside() / "shared";
  stdfs::create_directories(shared / "imported");
  // Mode 1777, as /tmp usually has: the sticky bit limits who may delete entries, but everyone may
  // still create them, so the folder counts as writable by others. Setting it explicitly also
  // avoids the umask, which would trim the bits of a newly created folder.
  stdfs::permissions(shared, stdfs::perms::all | stdfs::perms::sticky_bit);
  auto [imported_ok, imported] = import_from(draft_path(), shared / "imported");
  ASSERT_TRUE(imported_ok) << imported.dump();
  EXPECT_EQ(page_->project_id(), imported["project"]["id"]);
  const std::string refused = imported["project"].value("stepsRefused", "");
  EXPECT_TRUE(refused.starts_with("โฟลเดอร์ \"" + shared.string() + "\" เหนือโปรเจกต์ให้ผู้ใช้ทุกคนเขียนได้"))
      << refused;
  EXPECT_NE(refused.find("จึงไม่เริ่ม Build/Test/Run"), std::string::npos) << refused;
}

// The reply names what the draft left out of the project, with why: the page says it beside the count.
TEST_F(RawProject, ExportNamesTheFilesItLeftOut) {
  // The length 16 is passed because the bytes contain NULs; without it the string would end at the
  // first one, after 8 bytes.
  source_.write("assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  auto [exported_ok, exported] = export_to(draft_path());
  ASSERT_TRUE(exported_ok) << exported.dump();
  // Still the three text files of SetUp: the image is reported in left_out and not counted.
  EXPECT_EQ(exported["files"], 3);
  EXPECT_EQ(exported["left_out"],
            (core::Json::array({{{"folder", false}, {"path", "assets/logo.png"}, {"reason", "not_text"}}})));
}

TEST_F(RawProject, ExportReplacesAFileOnlyWhenTheDialogsQuestionWasConfirmed) {
  write_file(draft_path(), "old");
  auto [refused_ok, refused] = export_to(draft_path(), false);
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(refused, kExportTargetAppeared);
  // The refused export must not have touched the file, not even emptied it.
  EXPECT_EQ(TempProject::read_file(draft_path()), "old");

  auto [replaced_ok, replaced] = export_to(draft_path(), true);
  ASSERT_TRUE(replaced_ok) << replaced.dump();
  // The draft is a JSON object, so a leading brace is enough to show that "old" is gone.
  EXPECT_EQ(TempProject::read_file(draft_path()).substr(0, 1), "{");
  // Nothing but the draft is left beside it.
  EXPECT_EQ(TempProject::files_below(source_.outside()).count("kovra-draft.txt"), 1u);
  // Covers both exports above, the refused one and the one that replaced the file: neither may
  // leave a file whose name starts with .tmp.
  for (const auto& [path, bytes] : TempProject::files_below(source_.outside()))
    EXPECT_FALSE(path.starts_with(".tmp")) << path;
}

TEST_F(RawProject, ExportRefusesATargetInsideTheProjectAndCancelsToNull) {
  auto [inside_ok, inside] = export_to(source_.path("src/draft.txt"));
  EXPECT_FALSE(inside_ok);
  EXPECT_EQ(inside, kExportInsideProject);
  EXPECT_FALSE(source_.exists("src/draft.txt"));

  // No answer stands for a cancelled dialog. The call is written out because export_to would set
  // an answer again.
  page_->app.saved_file.reset();
  auto [cancelled_ok, cancelled] =
      page_->call(next_++, "export_raw_project", {{"projectId", page_->project_id()}});
  EXPECT_TRUE(cancelled_ok);
  EXPECT_TRUE(cancelled.is_null());
  // The slot has to be free after the refusal and after the cancel, or the next activity would be
  // turned away as busy.
  EXPECT_FALSE((**page_->states.activity->slot.lock()).has_value());
}

// One refusal of the import: how the draft and the target are made, what the service does, and the
// error the page gets.
struct Refusal {
  std::string name;
  // Run inside the loop, so each case's draft text is built only when its turn comes.
  std::function<std::string()> draft;
  fixture::RawImportScript script;
  // Gets the target folder after it was created empty, and may put something into it before the
  // import.
  std::function<void(const stdfs::path& target)> prepare_target;
  std::string code;
  std::string message;
  // Whether a prepare request is expected. It is false for the two cases stopped before sending: a
  // draft of 1,000,001 bytes, one over the limit, and a target that is not empty. Drafts with a
  // bad path, a repeated path or a wrong hash do reach the service and are refused with
  // INVALID_INPUT, while the service's own refusals carry RAW_IMPORT_REJECTED.
  bool reaches_service = true;
};

TEST_F(RawProject, RefusalsLeaveTheTargetEmptyAndTheOpenProjectAsItWas) {
  // A valid draft with a nested path, for the cases where only the target or the service is the
  // reason to refuse.
  const auto good = [] { return draft_of({file("a.py", "x = 1\n"), file("b/c.md", "ข้อ")}); };
  const auto nothing = [](const stdfs::path&) {};
  fixture::RawImportScript refuse_prepare;
  refuse_prepare.refuse_prepare = true;
  fixture::RawImportScript refuse_commit;
  refuse_commit.refuse_commit = true;
  const std::vector<Refusal> cases = {
      {"draft over 1,000,000 bytes",
       [] { return std::string(1'000'001, 'a'); },
       {},
       nothing,
       "INVALID_INPUT",
       std::string(kDraftFileTooLarge),
       false},
      {"path that climbs out",
       [] { return draft_of({file("../escape.py", "x")}); },
       {},
       nothing,
       "INVALID_INPUT",
       "เส้นทาง/hash/ประเภทแผน Apply ไม่ถูกต้อง · \"../escape.py\" · เส้นทางมีส่วนที่ว่าง หรือเป็น . หรือ .."},
      {"duplicate path",
       [] {
         // Each entry has the right hash for its own content, so the repeated path is the only
         // thing wrong.
         return draft_of({file("a.py", "1"), file("a.py", "2")});
       },
       {},
       nothing,
       "INVALID_INPUT",
       "เส้นทาง/hash/ประเภทแผน Apply ไม่ถูกต้อง"},
      {"content hash that does not match",
       [] {
         // Built by hand because file() would compute the matching hash: the content is "x = 2"
         // and the hash is that of "x = 1".
         return draft_of({{"a.py", "x = 2\n", core::sha256_label("x = 1\n")}});
       },
       {},
       nothing,
       "INVALID_INPUT",
       std::string(kRecordHashMismatch)},
      {"target holding only a hidden entry",
       good,
       {},
       [](const stdfs::path& target) { stdfs::create_directory(target / ".git"); },
       "INVALID_INPUT",
       std::string(kImportFolderNotEmpty),
       false},
      {"service refusing at prepare", good, refuse_prepare, nothing, "RAW_IMPORT_REJECTED",
       "HTTP 400: ไฟล์ไม่ใช่ต้นร่างที่นำเข้าได้"},
      {"service refusing at commit", good, refuse_commit, nothing, "RAW_IMPORT_REJECTED",
       "HTTP 400: ตั๋วนำเข้าหมดอายุ"},
  };
  // Taken from the fixture's page, yet comparable with each case's page, since both have the same
  // root open.
  const std::string open_before = page_->project_id();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Refusal& c = cases[i];
    SCOPED_TRACE(c.name);
    // A new service for each case, so the request counts at the end of the loop start from zero.
    fixture::FixtureService service;
    ASSERT_TRUE(service.start().has_value());
    fixture::serve_raw_import(service, c.script);
    ChatPage page(service.origin());
    page.open_project(source_.root());
    const stdfs::path draft = source_.outside() / ("case-" + std::to_string(i) + ".txt");
    write_file(draft, c.draft());
    const stdfs::path target = target_.outside() / ("case-" + std::to_string(i));
    stdfs::create_directory(target);
    c.prepare_target(target);
    const auto target_before = TempProject::files_below(target);
    // Counts the direct entries, folders included. In the .git case the target holds no file at
    // all, so the comparison of files alone would not notice if that folder vanished; the count
    // must stay 1.
    const auto entries_before = std::distance(stdfs::directory_iterator(target), stdfs::directory_iterator());

    page.app.picked_files = std::vector<std::string>{draft.string()};
    page.app.picked_folder = target.string();
    auto [ok, error] = page.call(1, "import_raw_project", core::Json::object());
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(TempProject::files_below(target), target_before);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(target), stdfs::directory_iterator()), entries_before);
    EXPECT_EQ(page.project_id(), open_before);
    EXPECT_EQ(page.active_requests(), 0u);
    EXPECT_FALSE((**page.states.activity->slot.lock()).has_value());
    // Both sides are booleans: no prepare was received exactly when the case is not meant to reach
    // the service.
    EXPECT_EQ(sent_to(service, fixture::kRawImportPrepareRoute).empty(), !c.reaches_service);
    // At most one commit, so a refused commit is not sent a second time.
    EXPECT_TRUE(sent_to(service, fixture::kRawImportCommitRoute).size() <= 1u);
  }
}

TEST_F(RawProject, AnEmptyOpenProjectIsTheTargetAndACommitWithOtherFilesIsRefused) {
  // The open project's folder is empty: it is the target, and no folder dialog is shown.
  ChatPage page(service_.origin());
  page.open_project(empty_folder());
  fixture::serve_raw_import(service_, {});
  write_file(draft_path(), draft_of({file("a.py", "x = 1\n")}));
  // picked_folder is left unset on purpose: the import has to succeed without asking for a folder.
  page.app.picked_files = std::vector<std::string>{draft_path().string()};
  auto [ok, reply] = page.call(1, "import_raw_project", core::Json::object());
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_TRUE(page.app.folder_titles.empty());
  EXPECT_EQ(TempProject::read_file(empty_folder() / "a.py"), "x = 1\n");
  EXPECT_EQ(reply["project"]["id"], page.project_id());

  // A record whose files changed between prepare and commit, though consistent in itself.
  fixture::FixtureService service;
  ASSERT_TRUE(service.start().has_value());
  fixture::RawImportScript changed;
  // Same path as in the draft, but content "y" where the draft has "x = 1", with the correct hash
  // for "y".
  const core::Json other_files = core::Json::array(
      {{{"content", "y"}, {"content_hash", core::sha256_label("y")}, {"relative_path", "a.py"}}});
  // For this single file the manifest hash is taken over "a.py:" followed by the content's hash
  // label. With it the commit's record agrees with itself, so only a comparison with what was
  // prepared can reveal the change.
  changed.commit = {{"files", other_files},
                    {"manifest_hash", core::sha256_label("a.py:" + core::sha256_label("y"))}};
  fixture::serve_raw_import(service, changed);
  ChatPage second(service.origin());
  // This page has a project with files open, so the picked folder is the target, unlike in the
  // first half.
  second.open_project(source_.root());
  const stdfs::path target = target_.outside() / "changed";
  stdfs::create_directory(target);
  second.app.picked_files = std::vector<std::string>{draft_path().string()};
  second.app.picked_folder = target.string();
  auto [refused_ok, refused] = second.call(1, "import_raw_project", core::Json::object());
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(refused["message"], kImportPlanChanged);
  EXPECT_TRUE(stdfs::is_empty(target));
}

// The import sends the prepare, then the commit. The service is gone (nothing listens on its port)
// before the prepare or after it answered the prepare, so the next request's connection never stands.
// Only the first says that nothing was sent; after the answer the import's result at the service is
// not known. Nothing is written either way.
TEST_F(RawProject, ACommitThatCouldNotBeSentAfterThePrepareWasAnsweredLeavesItsResultUnknown) {
  // Each row gives the last route the service still answers, the number of requests it receives
  // and the outcome expected in the error. An empty route means that it answers none.
  const PressBoundary cases[] = {{"gone before the prepare", "", 0, "not_sent"},
                                 {"gone after the prepare", fixture::kRawImportPrepareRoute, 1, "unknown"}};
  write_file(draft_path(), draft_of({file("a.py", "x = 1\n")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::FixtureService service;
    ASSERT_TRUE(service.start().has_value());
    fixture::serve_raw_import(service, {});
    // Kept before the service goes away, because the check of the error needs the origin
    // afterwards.
    const std::string origin = service.origin();
    ChatPage page(origin);
    page.open_project(source_.root());
    // The request counts 0 and 1 differ between the rows, so each gets its own folder, gone-0 and
    // gone-1.
    const stdfs::path target = target_.outside() / ("gone-" + std::to_string(c.requests));
    stdfs::create_directory(target);
    // Arranged after the project is open and before the import starts, so only the import's own
    // requests meet the missing service.
    go_away(service, c.answered_last);
    page.app.picked_files = std::vector<std::string>{draft_path().string()};
    page.app.picked_folder = target.string();
    auto [ok, error] = page.call(1, "import_raw_project", core::Json::object());
    ASSERT_FALSE(ok);
    expect_refused_press(error, c.outcome, origin);
    // Zero goes with "not_sent" and one with "unknown": in the second row the prepare arrived and
    // the commit did not.
    EXPECT_EQ(service.requests().size(), c.requests);
    EXPECT_TRUE(stdfs::is_empty(target));
    EXPECT_EQ(page.active_requests(), 0u);
  }
}

}  // namespace
}  // namespace kovra::app::testing
