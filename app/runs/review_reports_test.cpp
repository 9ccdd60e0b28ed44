/*
 * Saves reports through save_runtime_review into throwaway folders and compares both the returned
 * JSON and what is then on disk. The first test follows one report from save to read-back and
 * tries a second save for the same run; the second runs a table of refusals and size limits
 * against one shared store; the third puts links where the report folder belongs. Since cases in a
 * test share a store, a file saved by an earlier case is still there for later ones.
 */
#include "app/runs/review_reports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/hash.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* kRunId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Binary mode keeps the bytes as stored, so the text can be hashed and compared exactly; a file
// that cannot be opened reads as empty.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the parent of anchor() matters to the save, so "Reference" itself is never created here.
struct Store {
  runtime::fixture::Folder home;
  fs::path anchor() const { return fs::path(home.path()) / ".evk" / "Reference"; }
  fs::path reviews() const { return fs::path(home.path()) / ".evk" / "runtime-reviews"; }
};

TEST(RuntimeReviewReports, ASavedReportIsPrivateAndNeverReplaced) {
  Store store;
  const Json report = {{"run_id", kRunId}, {"status", "FAILED"}, {"text", "ข้อความ"}};
  const Json saved = save_runtime_review(store.anchor(), report);
  ASSERT_EQ(saved["status"], "SAVED") << saved.dump();
  const fs::path file = store.reviews() / (std::string(kRunId) + ".json");
  EXPECT_EQ(saved["path"], file.string());
  const std::string text = read(file);
  EXPECT_EQ(Json::parse(text), report);
  EXPECT_EQ(text, core::canonical(report));
  EXPECT_EQ(saved["hash"], core::sha256_label(text));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Same run, different content: the refusal must leave the first report's bytes untouched.
  const Json again = save_runtime_review(store.anchor(), Json{{"run_id", kRunId}, {"other", true}});
  EXPECT_EQ(again, Json::parse(R"({"message":"Cannot preserve report","status":"UNAVAILABLE"})"));
  EXPECT_EQ(read(file), text);
}

TEST(RuntimeReviewReports, RefusalsByIdentityAnchorAndSize) {
  Store store;
  // The empty frame is 20 bytes and the id 36, so 32,000 - 20 - 36 = 31,944 letters fill the limit
  // exactly.
  const std::string padding_for_limit(
      kRuntimeReviewMaxBytes - std::string(R"({"run_id":"","x":""})").size() - std::string(kRunId).size(),
      'p');
  struct Case {
    const char* name;
    std::optional<fs::path> anchor;
    Json report;
    std::string expected;  // the message, or "SAVED"
  };
  // The id in braces is kRunId in another spelling, but the file is named by the text as given, so
  // it does not block the later save under kRunId.
  const Case cases[] = {
      {"no anchor", std::nullopt, Json{{"run_id", kRunId}}, "Local report storage is unavailable"},
      {"an anchor without a parent", fs::path("Reference"), Json{{"run_id", kRunId}},
       "Local report storage is unavailable"},
      {"a number", store.anchor(), Json{{"run_id", 7}}, "Missing run identity"},
      {"not an object", store.anchor(), Json::array(), "Missing run identity"},
      {"not a UUID", store.anchor(), Json{{"run_id", "../escape"}}, "Invalid run identity"},
      {"capitals in braces", store.anchor(), Json{{"run_id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}},
       "SAVED"},
      {"exactly 32,000 bytes", store.anchor(), Json{{"run_id", kRunId}, {"x", padding_for_limit}}, "SAVED"},
      {"one byte more", store.anchor(),
       Json{{"run_id", "11111111-2222-3333-4444-555555555555"}, {"x", padding_for_limit + "p"}},
       "Report limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json saved = save_runtime_review(c.anchor, c.report);
    if (c.expected == "SAVED") {
      EXPECT_EQ(saved["status"], "SAVED") << saved.dump();
      EXPECT_TRUE(fs::exists(store.reviews() / (c.report["run_id"].get<std::string>() + ".json")));
    } else {
      EXPECT_EQ(saved, Json({{"message", c.expected}, {"status", "UNAVAILABLE"}}));
    }
  }
}

TEST(RuntimeReviewReports, ALinkedReportFolderIsRefused) {
  Store store;
  runtime::fixture::Folder elsewhere;
  fs::create_directories(store.anchor().parent_path());
  fs::create_directory_symlink(elsewhere.path(), store.reviews());
  Json saved = save_runtime_review(store.anchor(), Json{{"run_id", kRunId}});
  EXPECT_EQ(saved["message"], "Report directory is a link");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  fs::remove(store.reviews());
  // A dangling link passes the link check, because stat follows it, fails and counts as a folder
  // not yet made; creating the directory is what then fails, hence the other message.
  fs::create_directory_symlink(store.home.file("missing"), store.reviews());
  saved = save_runtime_review(store.anchor(), Json{{"run_id", kRunId}});
  EXPECT_EQ(saved["message"], "Cannot create report directory");
}

}  // namespace
}  // namespace kovra::app
