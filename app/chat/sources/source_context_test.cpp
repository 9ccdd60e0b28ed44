// The source context of a turn on a real project folder: host-only parts, the project and
// connection binding, the 300-second permission, reading one file and re-checking the snapshot.
#include <gtest/gtest.h>

#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/evidence/drafts.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Table test of the refusal rules and of the exact messages, which are matched in full, host label
// included.
TEST(HostContextParts, OnlyTheNativeSideFillsThem) {
  const std::string lists = "รายชื่อและเนื้อหา source ต้องมาจาก GTK WebKit host";
  const std::string session = "Session/memory context ต้องมาจาก GTK WebKit host";
  struct Case {
    const char* body;
    std::string message;  // empty: passes
  };
  // The rows pair up the two rules for emptiness: an empty "images" passes, while an empty
  // "web_draft" or "workflow_id" is refused. The row with both "current_files" and "web_evidence"
  // fixes the order, since the list message has to win. The nested row shows that deeper members
  // are not searched.
  const Case cases[] = {
      {R"({"raw_files":[],"images":null,"message":"x"})", ""},
      {R"({"images":[]})", ""},
      {R"({"web_draft":[]})", session},
      {R"({"workflow_id":""})", session},
      {R"({"current_files":[{}],"web_evidence":{}})", lists},
      {R"({"images":[{"data":"x"}]})", "Image ต้องมาจาก native file picker"},
      {R"({"nested":{"current_files":[1]}})", ""},
  };
  for (const Case& c : cases) {
    auto got = check_host_context_parts(Json::parse(c.body));
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.body;
    } else {
      // Has to be an ASSERT: the lines after it read error(), which must not be touched when the
      // check passed.
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().code, "SOURCE_CONTEXT_INVALID");
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // An array has no named members, so it passes instead of failing as malformed.
  EXPECT_TRUE(check_host_context_parts(Json::array()).has_value());
}

// Gives each test its own temporary folder with one file, opened as the current Project Space, and
// a body that names it. Tests change the folder, the open space and the body freely, because the
// fixture is built anew for each of them.
class TurnSources : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write("app.py", "print(1)\n");
    auto space = runtime::open_project_root(project_.root().string());
    // A fatal failure here ends SetUp and keeps the test body from running, so space is not read
    // when opening failed.
    ASSERT_TRUE(space.has_value()) << space.error();
    **projects_.space.lock() = *space;
    body_ = Json{{"project_id", space->id}};
  }
  runtime::testing::TempProject project_;
  Projects projects_;
  Json body_;
  const std::string origin_ = "https://kovra.example";
};

TEST_F(TurnSources, AContextIsBoundToProjectConnectionAndPermissionWindow) {
  auto context = scan_project_sources(origin_, projects_, body_, false);
  ASSERT_TRUE(context.has_value()) << context.error().message;
  EXPECT_EQ(
      source_guards_value(*context),
      Json::parse(R"([{"content_hash":")" + core::sha256_label("print(1)\n") + R"(","path":"app.py"}])"));
  // No grant instant is set yet, so age cannot be the cause: this refusal comes from the origin
  // alone, and the next from the body's project id alone.
  EXPECT_EQ(check_permission_current(*context, projects_, "https://other.example", body_).error().message,
            kProjectOrConnectionChanged);
  EXPECT_EQ(check_permission_current(*context, projects_, origin_, Json{{"project_id", "project-x"}})
                .error()
                .message,
            kProjectOrConnectionChanged);

  // A hand-driven clock reaches the edge without waiting: 299,999 ms counts as 299 seconds and
  // holds, and one more millisecond makes 300, the first value refused.
  core::ManualClock clock;
  context->permission_granted_at = clock.now();
  clock.advance(std::chrono::milliseconds(299'999));
  EXPECT_TRUE(check_permission_current(*context, projects_, origin_, body_, clock).has_value());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(check_permission_current(*context, projects_, origin_, body_, clock).error().message,
            kSourcePermissionExpired);

  **projects_.space.lock() = std::nullopt;
  // Origin and project id still match; the refusal comes from the context recording a space while
  // none is open.
  EXPECT_EQ(ensure_same_project_session(*context, projects_, origin_, body_).error().message,
            kProjectOrConnectionChanged);
  // An empty id is turned down before the open space is looked at, hence the contract message and
  // not the one about a changed project.
  EXPECT_EQ(scan_project_sources(origin_, projects_, Json{{"project_id", ""}}, false).error().message,
            kSourceContractIncomplete);
}

TEST_F(TurnSources, FilesAreReadOnlyAsTheSnapshotListsThem) {
  auto context = *scan_project_sources(origin_, projects_, body_, false);
  const std::string hash = core::sha256_label("print(1)\n");
  core::CancellationToken token;
  auto read = read_project_sources(origin_, context, projects_, body_, SourceReadMode::kPermissionWindow,
                                   "app.py", hash, token);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, Json::parse(R"({"content":"print(1)\n","uri":"app.py"})"));
  // The file itself is untouched; asking with a hash the snapshot does not list is enough to be
  // refused.
  EXPECT_FALSE(read_project_sources(origin_, context, projects_, body_, SourceReadMode::kSameSession,
                                    "app.py", core::sha256_label("other"), token)
                   .has_value());
  EXPECT_TRUE(verify_project_snapshot(context).has_value());

  // The new text has the same length as the old, so a comparison of sizes alone would not notice
  // the change.
  project_.write("app.py", "print(2)\n");
  auto changed = read_project_sources(origin_, context, projects_, body_, SourceReadMode::kPermissionWindow,
                                      "app.py", hash, token);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code, "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(verify_project_snapshot(context).error().message, kSnapshotChanged);
  // The file is still changed at this point, so the CANCELLED code also shows that cancellation is
  // looked at before the file.
  token.cancel();
  EXPECT_EQ(read_project_sources(origin_, context, projects_, body_, SourceReadMode::kPermissionWindow,
                                 "app.py", hash, token)
                .error()
                .code,
            "CANCELLED");
}

TEST_F(TurnSources, AttachmentsAreWrittenByTheNativeSideAndSaveAsNeedsText) {
  auto context = *scan_project_sources(origin_, projects_, body_, false);
  // A context without chat evidence passes and must not gain an "images" member.
  EXPECT_TRUE(check_attachment_parts(context, projects_, origin_, body_).has_value());
  EXPECT_FALSE(body_.contains("images"));

  // The hash and the size are taken before data is moved into the item; after the move the local
  // string can no longer be relied on.
  auto item = [](std::string name, std::string mime, std::string data) {
    runtime::evidence::EvidenceItem out;
    out.path = std::move(name);
    out.mime_type = std::move(mime);
    out.content_hash = core::sha256_label(data);
    out.bytes = data.size();
    out.data = std::move(data);
    return out;
  };
  // The image comes first on purpose for the Save As case: the first text item is then not the
  // first item.
  context.chat_evidence = std::make_shared<ChatEvidence>(
      ChatEvidence{{item("shot.png", "image/png", "png"), item("notes.md", "text/plain", "ข้อความ")}});
  Json body = body_;
  // Stands for an image supplied by the page; the single remaining entry named shot.png proves
  // that it was replaced, not added to.
  body["images"] = Json::array({Json{{"data", "from the page"}}});
  ASSERT_TRUE(check_attachment_parts(context, projects_, origin_, body).has_value());
  EXPECT_EQ(body["images"].size(), 1u);
  EXPECT_EQ(body["images"][0]["name"], "shot.png");
  // An ordinary turn carries the text behind a marker line, whereas the Save As turn below expects
  // the bare text.
  EXPECT_EQ(body["user_references"][0]["content"], "KOVRA-DOCUMENT-TEXT-1\nข้อความ");

  body["confirmed_intent"] = Json{{"attachment_output_name", "out.md"}};
  ASSERT_TRUE(check_attachment_parts(context, projects_, origin_, body).has_value());
  EXPECT_EQ(body["user_references"], Json::parse(R"([{"content":"ข้อความ","name":"notes.md"}])"));
  // With only an image left, the same Save As body has no text to offer and must be refused.
  context.chat_evidence =
      std::make_shared<ChatEvidence>(ChatEvidence{{item("shot.png", "image/png", "png")}});
  EXPECT_EQ(check_attachment_parts(context, projects_, origin_, body).error().message, kSaveAsNeedsText);
}

}  // namespace
}  // namespace kovra::app
