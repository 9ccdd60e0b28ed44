// A rejected draft in the service's final reply is kept beside "connection.json" only when every
// mark of the reply says it is the rejected text the service produced.
#include "app/chat/records/retained_drafts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Holds line breaks, quotes and multi-byte characters, so a save that altered the encoding or line
// ends would show in the comparison.
const std::string kDraft = "def main():\n    print('ร่าง')\n";

// Every mark is right here. Each call builds a fresh object, so a test can spoil one copy and
// compare against another.
Json rejected_reply() {
  return Json{{"server_error", "plan refused"},
              {"retained_draft",
               {{"text", kDraft},
                {"status", "REJECTED"},
                {"apply_allowed", false},
                {"hash", core::sha256_label(kDraft)}}}};
}

TEST(RejectedServerDraft, IsSavedPrivatelyBesideTheSettingsFile) {
  runtime::testing::TempProject folder;
  Api api("desktop-x", std::nullopt, folder.root() / "connection.json", false, ApiInner{});
  Json reply = rejected_reply();
  // A storage record already in the reply must be replaced: the path checked below has to be the
  // new file, not "/elsewhere".
  reply["desktop_draft_storage"] = {{"status", "SAVED"}, {"path", "/elsewhere"}};
  retain_rejected_server_draft(api, reply);

  ASSERT_EQ(reply["desktop_draft_storage"]["status"], "SAVED");
  const std::filesystem::path saved = reply["desktop_draft_storage"]["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), folder.root() / "rejected-drafts");
  EXPECT_EQ(saved.extension(), ".txt");
  EXPECT_EQ(runtime::testing::TempProject::read_file(saved), kDraft);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(saved.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The rest of the reply is the service's, untouched.
  Json rest = reply;
  // Removes the one member the call may set; what is left must equal a fresh reply.
  rest.erase("desktop_draft_storage");
  EXPECT_EQ(rest, rejected_reply());
}

TEST(RejectedServerDraft, AnyMarkOutOfPlaceKeepsNoCopy) {
  runtime::testing::TempProject folder;
  Api api("desktop-x", std::nullopt, folder.root() / "connection.json", false, ApiInner{});
  std::string upper = core::sha256_hex(kDraft);
  // The cast matters because toupper is undefined for negative char values. The result is the
  // right digest in the wrong case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each change spoils a single mark and leaves the others right, so a dropped check in the
  // function shows up as one failing index. The hash cases cover upper-case digits, a digest
  // without its "sha256:" prefix and the label of another text.
  const std::function<void(Json&)> changes[] = {
      [](Json& r) { r.erase("server_error"); },
      [](Json& r) { r["server_error"] = nullptr; },
      [](Json& r) {
        r["server_error"] = Json{{"code", "X"}};
      },
      [](Json& r) { r["retained_draft"] = "text"; },
      [](Json& r) { r["retained_draft"]["text"] = 5; },
      [](Json& r) { r["retained_draft"]["status"] = "rejected"; },
      [](Json& r) { r["retained_draft"]["apply_allowed"] = true; },
      [](Json& r) { r["retained_draft"].erase("apply_allowed"); },
      [](Json& r) { r["retained_draft"]["apply_allowed"] = 0; },
      [&](Json& r) { r["retained_draft"]["hash"] = "sha256:" + upper; },
      [](Json& r) { r["retained_draft"]["hash"] = core::sha256_hex(kDraft); },
      [](Json& r) { r["retained_draft"]["hash"] = core::sha256_label("other text"); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Json reply = rejected_reply();
    changes[i](reply);
    // Copied after the change, so the comparison shows only what the call itself did.
    const Json before = reply;
    retain_rejected_server_draft(api, reply);
    EXPECT_EQ(reply, before) << i;
  }
  // One Api serves all the changes, so a single look at the end proves that none of them wrote a
  // file or even created the folder.
  EXPECT_FALSE(std::filesystem::exists(folder.root() / "rejected-drafts"));
}

TEST(RejectedServerDraft, AFailedSaveIsReportedAndFixtureModeWritesNothing) {
  runtime::testing::TempProject folder;
  folder.write("rejected-drafts", "a file where the folder belongs");
  Api blocked("desktop-x", std::nullopt, folder.root() / "connection.json", false, ApiInner{});
  Json reply = rejected_reply();
  retain_rejected_server_draft(blocked, reply);
  // Full equality also rules out a path or a system error text in the failed record.
  EXPECT_EQ(reply["desktop_draft_storage"], (Json{{"status", "FAILED"}, {"message", kDraftSaveFailed}}));

  auto fixture = *fixture_api_state("http://127.0.0.1:9");
  Json in_fixture = rejected_reply();
  retain_rejected_server_draft(*fixture, in_fixture);
  // Fixture mode adds no storage record at all, not even a failed one.
  EXPECT_EQ(in_fixture, rejected_reply());
}

}  // namespace
}  // namespace kovra::app
