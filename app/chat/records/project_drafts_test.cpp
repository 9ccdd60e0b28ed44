// Retained drafts of an Apply and the files of "project-drafts" beside "connection.json", and the
// body of a source check built with a retained draft.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "app/chat/records/retained_drafts.hpp"
#include "app/plans/cache/plan_files.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Both hashes fit their texts, so a test that wants a mismatch has to overwrite a field. Each hash
// is computed before its string is moved; the other way round it would be taken from a moved-from
// string.
PlanFile modified(std::string path, std::string original, std::string content) {
  PlanFile file;
  file.path = std::move(path);
  file.original_hash = core::sha256_label(original);
  file.original = std::move(original);
  file.content_hash = core::sha256_label(content);
  file.content = std::move(content);
  return file;
}

// A settings folder as the application lays it out under a temporary XDG_CONFIG_HOME.
struct SettingsFolder {
  // `home` must stay the first member: members are initialized in declaration order, and `folder`
  // and `settings` are built from its root.
  runtime::testing::TempProject home;
  fs::path folder = home.root() / ".config" / "com.kovra.desktop";
  fs::path settings = folder / "connection.json";
  SettingsFolder() {
    fs::create_directories(folder);
    home.write(".config/com.kovra.desktop/connection.json", "{}");
  }
};

// `lstat` reports on a symbolic link itself and does not follow it. The mask drops the file type
// and keeps the permission bits, so a regular file with mode 0100600 gives 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The golden draft file: two files, one with non-ASCII text, quotes, a backslash, a tab and a
// control character, in plan order.
const char* const kGoldenDraft = R"({
  "schema_version": 1,
  "project_id": "project-abc",
  "issue_id": "issue-7",
  "files": [
    {
      "path": "src/app.py",
      "content": "print(\"สวัสดี\")\n\tx = 'a\\b'\u0001",
      "content_hash": "HASH1"
    },
    {
      "path": "README.md",
      "content": "",
      "content_hash": "HASH2"
    }
  ]
})";

TEST(RetainedDraft, ValidatesThePlanFilesIntoTheDraftInPlanOrder) {
  // The paths are deliberately not in alphabetical order, so a draft that sorted its files would
  // fail the checks below.
  std::vector<PlanFile> files = {modified("src/app.py", "a = 1\n", "a = 2\n"),
                                 modified("lib/util.py", "b = 1\n", "b = 2\n")};
  auto draft = validate_retained_draft("project-1", "issue-1", files);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->schema_version, 1u);
  EXPECT_EQ(draft->project_id, "project-1");
  EXPECT_EQ(draft->issue_id, "issue-1");
  // ASSERT, because the lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(draft->files.size(), 2u);
  EXPECT_EQ(draft->files[0].path, "src/app.py");
  EXPECT_EQ(draft->files[0].content, "a = 2\n");
  EXPECT_EQ(draft->files[0].content_hash, core::sha256_label("a = 2\n"));
  EXPECT_EQ(draft->files[1].path, "lib/util.py");
}

TEST(RetainedDraft, RefusesAnEmptyPlanCaseTwinsAWrongHashAndWhatTheWriterRefuses) {
  EXPECT_EQ(validate_retained_draft("p", "i", {}).error(), kDraftFileCountInvalid);

  // Twins as the writer folds names: ASCII case, the Kelvin sign, full-width letters.
  const std::pair<const char*, const char*> twin_names[] = {
      {"src/App.py", "src/app.py"}, {"src/\u212A.py", "src/k.py"}, {"src/\uFF21.py", "src/a.py"}};
  // Lower-casing ASCII would catch only the first pair. The Kelvin sign has to fold to `k`, and
  // the full-width A needs both its width and its case folded to meet `a`.
  for (const auto& [first, second] : twin_names) {
    SCOPED_TRACE(first);
    // Every hash here is right. The twins share their error with a wrong hash, so a bad hash in
    // this data would let the test pass for the wrong reason.
    std::vector<PlanFile> twins = {modified(first, "a\n", "b\n"), modified(second, "c\n", "d\n")};
    EXPECT_EQ(validate_retained_draft("p", "i", twins).error(), kDraftPathHashInvalid);
  }

  std::vector<PlanFile> wrong_hash = {modified("src/app.py", "a\n", "b\n")};
  // Only the content hash is broken; path, content and original hash still fit together.
  wrong_hash[0].content_hash = core::sha256_label("something else");
  EXPECT_EQ(validate_retained_draft("p", "i", wrong_hash).error(), kDraftPathHashInvalid);

  // The writer's own validator speaks for paths it refuses.
  std::vector<PlanFile> outside = {modified("../escape.py", "a\n", "b\n")};
  auto refused = validate_retained_draft("p", "i", outside);
  ASSERT_FALSE(refused);
  // The same plan in the writer's own type: path, new content, hash of the new content, hash of
  // the original. Comparing with the writer's live message keeps this test valid when its wording
  // changes.
  std::vector<runtime::PlanFile> writer = {{"../escape.py", "b\n", core::sha256_label("b\n"),
                                            core::sha256_label("a\n")}};
  EXPECT_EQ(refused.error(), runtime::validate_apply_plan(writer).error().message);
  // Rules out the draft's own general message, which would hide the writer's reason.
  EXPECT_NE(refused.error(), kDraftPathHashInvalid);
}

TEST(RetainedDraft, DraftFileIsTheGoldenPrettyJsonByteForByte) {
  // `schema_version` is not set, yet the golden text has 1, so this also pins the default value.
  RetainedDraft draft;
  draft.project_id = "project-abc";
  draft.issue_id = "issue-7";
  draft.files = {{"src/app.py", "print(\"สวัสดี\")\n\tx = 'a\\b'\x01", "HASH1"}, {"README.md", "", "HASH2"}};
  auto text = draft_file_text(draft);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kGoldenDraft);

  // These two bytes are not valid UTF-8, so JSON cannot hold them; the expected result is an
  // error, not a file with replaced characters.
  draft.files[1].content = "\xff\xfe";
  EXPECT_EQ(draft_file_text(draft).error(), kDraftNotEncoded);
}

TEST(RetainedDraft, IsSavedAsANewPrivateUuidFileInProjectDraftsBesideTheSettings) {
  SettingsFolder settings;
  std::vector<PlanFile> files = {modified("src/app.py", "a = 1\n", "a = 'ไทย'\n")};
  auto draft = validate_retained_draft("project-1", "issue-1", files);
  ASSERT_TRUE(draft);
  // The same draft is saved twice to show that each save makes a new file and does not reuse or
  // overwrite the first.
  const DraftStorage first = save_retained_draft(*draft, settings.settings);
  const DraftStorage second = save_retained_draft(*draft, settings.settings);
  ASSERT_EQ(first.status, DraftStorage::Status::kSaved);
  ASSERT_EQ(second.status, DraftStorage::Status::kSaved);
  EXPECT_NE(first.path, second.path);

  const fs::path path = first.path;
  EXPECT_EQ(path.parent_path(), settings.folder / "project-drafts");
  const std::string name = path.filename().string();
  // 36 characters of UUID and 5 of ".json" make 41. ASSERT protects the substring and the index
  // below.
  ASSERT_EQ(name.size(), 41u) << name;
  EXPECT_TRUE(name.ends_with(".json"));
  EXPECT_TRUE(core::is_uuid(name.substr(0, 36))) << name;
  // The version digit follows two groups and their hyphens: 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(name[14], '4') << name;  // version 4
  const std::string bytes = runtime::testing::TempProject::read_file(path);
  EXPECT_EQ(bytes, draft_file_text(*draft).value());
  // The reported hash covers the whole JSON file, not the content of the source files in it.
  EXPECT_EQ(first.hash, core::sha256_label(bytes));
  // Drafts hold project source, so the file and its folder are open to their owner only.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // The comparison is on the text, so the order of the members (status, path, hash) is fixed here
  // too.
  EXPECT_EQ(serialize_draft_storage(first).dump(),
            R"({"status":"SAVED","path":")" + first.path + R"(","hash":")" + first.hash + R"("})");

  // A streamed answer text goes to the same folder as "<uuid>.txt", byte for byte.
  const DraftStorage text = save_streamed_draft_text(settings.settings, "คำตอบ\n");
  ASSERT_EQ(text.status, DraftStorage::Status::kSaved);
  EXPECT_EQ(fs::path(text.path).parent_path(), settings.folder / "project-drafts");
  // 36 characters of UUID and 4 of ".txt".
  EXPECT_EQ(fs::path(text.path).filename().string().size(), 40u);
  EXPECT_TRUE(text.path.ends_with(".txt"));
  EXPECT_EQ(runtime::testing::TempProject::read_file(text.path), "คำตอบ\n");
  EXPECT_EQ(mode_of(text.path), 0600u);
}

TEST(RetainedDraft, WithoutSettingsFileNothingIsWritten) {
  RetainedDraft draft;
  draft.files = {{"a.py", "x", core::sha256_label("x")}};
  EXPECT_EQ(save_retained_draft(draft, std::nullopt).status, DraftStorage::Status::kNotConfigured);
  // A bare file name has no parent folder to put "project-drafts" in, and counts as not configured
  // rather than as a failure.
  EXPECT_EQ(save_retained_draft(draft, fs::path("connection.json")).status, DraftStorage::Status::kNotConfigured);
  EXPECT_EQ(save_streamed_draft_text(std::nullopt, "x").status, DraftStorage::Status::kNotConfigured);
  // A default `DraftStorage` is the not-configured form, and it is written without empty path,
  // hash or message members.
  EXPECT_EQ(serialize_draft_storage(DraftStorage{}).dump(), R"({"status":"NOT_CONFIGURED"})");
}

TEST(RetainedDraft, ALinkedOrBlockedDraftFolderIsTheFailedFormAndNothingIsWrittenThrough) {
  SettingsFolder settings;
  RetainedDraft draft;
  draft.files = {{"a.py", "x", core::sha256_label("x")}};
  // "project-drafts" as a symbolic link to a folder elsewhere: refused, nothing lands there.
  const fs::path elsewhere = settings.home.outside() / "elsewhere";
  fs::create_directories(elsewhere);
  // The mode is set to 0750 so that it differs from the 0700 of a draft folder. If saving changed
  // the mode through the link, the check further down would see it.
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directory_symlink(elsewhere, settings.folder / "project-drafts");
  const DraftStorage linked = save_retained_draft(draft, settings.settings);
  EXPECT_EQ(linked.status, DraftStorage::Status::kFailed);
  EXPECT_EQ(serialize_draft_storage(linked).dump(),
            R"({"status":"FAILED","message":"Cannot save source draft; project files are retained"})");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(mode_of(elsewhere), 0750u);  // the link's target keeps its mode
  // The streamed text has its own entry point, so the refusal of the link is checked for it
  // separately, and the target must still be empty.
  EXPECT_EQ(save_streamed_draft_text(settings.settings, "t").status, DraftStorage::Status::kFailed);
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A file where the folder belongs.
  SettingsFolder blocked;
  // The name is taken by a regular file, so the folder can be neither created nor used; the result
  // is the same message as for the link.
  blocked.home.write(".config/com.kovra.desktop/project-drafts", "not a folder");
  EXPECT_EQ(save_retained_draft(draft, blocked.settings).message, kDraftNotSaved);
}

class DraftSourceCheck : public ::testing::Test {
 protected:
  runtime::testing::TempProject project;
  runtime::ProjectSpace open() { return *runtime::open_project_root(project.root().string()); }
};

TEST_F(DraftSourceCheck, LockFilesStayOutOfTheBodyButInTheScannedList) {
  project.write("Cargo.lock", "# cargo\n");
  project.write("yarn.lock", "# yarn\n");
  project.write("poetry.lock", "# poetry\n");
  project.write("package-lock.json", "{}\n");
  project.write("src/app.py", "a = 2\n");
  const runtime::ProjectSpace space = open();
  RetainedDraft draft;
  draft.project_id = space.id;
  draft.files = {{"src/app.py", "a = 2\n", core::sha256_label("a = 2\n")}};
  // The draft matches the file on disk exactly, so the check succeeds and only the selection of
  // files is under test.
  auto body = check_retained_draft(space, &draft);
  ASSERT_TRUE(body) << body.error();
  std::vector<std::string> uris;
  for (const Json& file : body->body.at("files")) uris.push_back(file.at("uri"));
  std::vector<std::string> current;
  for (const Json& file : body->body.at("current_files")) current.push_back(file.at("path"));
  std::vector<std::string> scanned;
  for (const auto& file : body->scanned) scanned.push_back(file.path);
  // Vectors compare element by element, so the two lists must agree in order as well as in
  // content.
  EXPECT_EQ(uris, current);
  // "package-lock.json" stays in the body: being a lock file by purpose is not enough, and only
  // the three names checked below are left out.
  EXPECT_NE(std::ranges::find(uris, "package-lock.json"), uris.end());
  EXPECT_NE(std::ranges::find(uris, "src/app.py"), uris.end());
  for (const char* lock : {"Cargo.lock", "yarn.lock", "poetry.lock"}) {
    EXPECT_EQ(std::ranges::find(uris, lock), uris.end()) << lock;
    EXPECT_NE(std::ranges::find(scanned, lock), scanned.end()) << lock;
  }
  // The three lock files must be the whole difference between the lists; any other file dropped
  // from the body would break the sum.
  EXPECT_EQ(uris.size() + 3, scanned.size());
}

TEST_F(DraftSourceCheck, AnEditedDraftFileOrAnotherProjectIsRefused) {
  project.write("src/app.py", "a = 2\n");
  const runtime::ProjectSpace space = open();
  RetainedDraft draft;
  draft.project_id = space.id;
  draft.files = {{"src/app.py", "a = 2\n", core::sha256_label("a = 2\n")}};
  // The unchanged draft has to pass first, otherwise the refusals below would prove nothing about
  // the changes.
  ASSERT_TRUE(check_retained_draft(space, &draft));

  // `space` was opened before this edit and is used again, so the check has to read the file anew
  // to notice it.
  project.write("src/app.py", "a = 3  # edited after the write\n");
  EXPECT_EQ(check_retained_draft(space, &draft).error(), kDraftNoLongerMatches);

  // The matching content is put back, which leaves the project ID as the only difference for the
  // last check.
  project.write("src/app.py", "a = 2\n");
  draft.project_id = "project-other";
  EXPECT_EQ(check_retained_draft(space, &draft).error(), kDraftProjectChanged);
}

}  // namespace
}  // namespace kovra::app
