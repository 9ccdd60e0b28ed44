// Streamed turns through the real dispatcher against the fixture service: the answer reaches the page
// as numbered messages whatever the service's framing and pauses, and a cancel, a dropped connection
// or an oversized preview end the turn with a clear error, the partial answer kept as a draft.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/chat/stream/reading/stream_events.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/chat_stream.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::ChatStreamScript;

class StreamTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    page_ = std::make_unique<ChatPage>(service_.origin());
  }

  // The Api state with a settings file beside which drafts are kept.
  std::filesystem::path keep_drafts() {
    const std::filesystem::path settings = project_.outside() / "config" / "connection.json";
    ApiInner inner = **lock_api(*page_->states.api);
    page_->states.api = std::make_shared<Api>("desktop-" + core::new_uuid_v4(), std::nullopt, settings, true,
                                              std::move(inner));
    return settings.parent_path();
  }

  void script(std::string_view route, ChatStreamScript script) {
    service_.route(std::string(route), fixture::chat_streamer(std::move(script)));
  }

  // A question answered on the reduced route; `mutation` asks for the preview to be kept.
  static Json question_body(bool mutation) {
    return Json{{"question", "ทำไมปุ่มไม่ทำงาน"},
                {"pending_intent", {{"intent_class", "QUESTION"}}},
                {"confirmed_intent", {{"requires_mutation", mutation}}}};
  }

  void start(const std::string& request_id, const Json& body) {
    call_ = ++calls_;
    page_->start(call_, "api_stream",
                 post_args(request_id, std::string(fixture::kAnswerQuestionStreamRoute), body, call_));
  }
  std::pair<bool, Json> stream(const Json& body) {
    start(core::new_uuid_v4(), body);
    return page_->reply(call_);
  }

  // The delta texts in order; fails the test unless they are numbered 0, 1, 2, ... after "started" 0.
  std::string relayed_text() {
    const std::vector<Json> messages = page_->stream_messages(call_);
    std::string text;
    EXPECT_FALSE(messages.empty());
    if (messages.empty()) return text;
    EXPECT_EQ(messages[0]["event"], "started");
    EXPECT_EQ(messages[0]["sequence"], 0);
    EXPECT_FALSE(messages[0].contains("text"));
    for (std::size_t i = 1; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["event"], "delta");
      EXPECT_EQ(messages[i]["sequence"], i - 1);
      text += messages[i]["text"].get<std::string>();
    }
    return text;
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t calls_ = 0;
  std::uint64_t call_ = 0;
};

// Pauses and frames cut inside their data lines change nothing of what the page sees.
TEST_F(StreamTurnTest, AnAnswerReachesThePageAsNumberedDeltasAndTheFinalResult) {
  for (bool split : {false, true}) {
    script(fixture::kAnswerQuestionStreamRoute, {.deltas = {"ปุ่ม", "ไม่ได้ผูก", " onClick ", "ไว้"},
                                                 .pause = std::chrono::milliseconds(5),
                                                 .split_frames = split});
    const auto [ok, reply] = stream(question_body(false));
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(relayed_text(), "ปุ่มไม่ได้ผูก onClick ไว้");
    EXPECT_EQ(reply["body"]["answer"], "ปุ่มไม่ได้ผูก onClick ไว้");
    EXPECT_EQ(reply["timing"]["chunks"], 4);
    EXPECT_TRUE(reply["timing"]["serverAckMs"].is_number_unsigned());
    EXPECT_EQ(page_->stages(call_), std::vector<std::string>{"sending_request"});
    EXPECT_EQ(page_->active_requests(), 0u);
    const Json sent = Json::parse(service_.requests().back().body);
    EXPECT_EQ(sent["provider"], "openai");
    EXPECT_FALSE(sent.contains("current_files"));
  }
}

// The members only the desktop writes never come from the service.
TEST_F(StreamTurnTest, DesktopMembersSentByTheServiceAreDropped) {
  Json result = {{"answer", "ok"},          {"server_error", nullptr},   {"desktop_proposal_id", "p-1"},
                 {"desktop_memory", "x"},   {"syntax_repair_offer", {}}, {"desktop_file_output_id", "o-1"},
                 {"desktop_health", "GOOD"}};
  script(fixture::kAnswerQuestionStreamRoute, {.deltas = {"ok"}, .result = result});
  const auto [ok, reply] = stream(question_body(false));
  ASSERT_TRUE(ok) << reply.dump();
  // What the desktop adds instead: the turn's code-web facts, here of a turn without a web search.
  EXPECT_EQ(reply["body"], (Json{{"answer", "ok"},
                                 {"server_error", nullptr},
                                 {"code_web_declined", false},
                                 {"code_web_searches", 0}}));
}

// A cancel in the middle of the stream ends the turn with the shared cancellation error and frees the
// request's entry; the partial answer is retained in the error's body.
TEST_F(StreamTurnTest, ACancelMidStreamEndsTheTurnWithTheCancellationError) {
  script(fixture::kAnswerQuestionStreamRoute, {.deltas = {"ส่วนแรก"}, .end = ChatStreamScript::End::kHang});
  const std::string request_id = core::new_uuid_v4();
  start(request_id, question_body(true));
  page_->wait_for_stream_messages(call_, 2);
  const auto [cancelled, nothing] = page_->call(1000, "cancel_api_request", Json{{"requestId", request_id}});
  ASSERT_TRUE(cancelled) << nothing.dump();
  const auto [ok, error] = page_->reply(call_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "CANCELLED");
  EXPECT_EQ(error["body"]["desktop_retained_draft"]["text"], "ส่วนแรก");
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A connection dropped in the middle of an event is a clear error; what the page already saw is kept
// as a draft file beside "connection.json", readable only by the user.
TEST_F(StreamTurnTest, ADroppedConnectionKeepsThePartialAnswerAsAPrivateDraft) {
  const std::filesystem::path config = keep_drafts();
  script(fixture::kAnswerQuestionStreamRoute,
         {.deltas = {"บรรทัดแรก\n", "บรรทัดสอง"}, .end = ChatStreamScript::End::kDropMidEvent});
  const auto [ok, error] = stream(question_body(true));
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "DISCONNECTED");
  EXPECT_EQ(error["outcome"], "unknown");
  EXPECT_EQ(relayed_text(), "บรรทัดแรก\nบรรทัดสอง");
  const Json retained = error["body"]["desktop_retained_draft"];
  EXPECT_EQ(retained["text"], "บรรทัดแรก\nบรรทัดสอง");
  EXPECT_EQ(retained["apply_allowed"], false);
  ASSERT_EQ(error["body"]["desktop_draft_storage"]["status"], "SAVED");
  const std::filesystem::path saved = error["body"]["desktop_draft_storage"]["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), config / "rejected-drafts");
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A result the service rejected keeps its draft, checked against its hash, as a private file beside
// "connection.json"; the page learns where it went.
TEST_F(StreamTurnTest, ARejectedDraftIsKeptBesideTheSettingsFile) {
  const std::filesystem::path config = keep_drafts();
  const std::string draft = "def save():\n    pass\n";
  const Json result = {{"answer", ""},
                       {"server_error", "PLAN_REJECTED"},
                       {"retained_draft",
                        {{"text", draft},
                         {"status", "REJECTED"},
                         {"apply_allowed", false},
                         {"hash", core::sha256_label(draft)}}}};
  script(fixture::kAnswerQuestionStreamRoute, {.deltas = {"ร่าง"}, .result = result});
  const auto [ok, reply] = stream(question_body(true));
  ASSERT_TRUE(ok) << reply.dump();
  const Json storage = reply["body"]["desktop_draft_storage"];
  ASSERT_EQ(storage["status"], "SAVED") << storage.dump();
  const std::filesystem::path saved = storage["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), config / "rejected-drafts");
  struct stat info {};
  ASSERT_EQ(::stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::ifstream in(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), draft);
}

// The preview is bounded only when the turn keeps one: exactly 2,000,000 bytes pass, the delta that
// would pass the cap is not relayed and ends the turn; a turn without a preview relays everything.
TEST_F(StreamTurnTest, ThePreviewCapBoundsOnlyTurnsThatKeepAPreview) {
  std::string half;
  while (half.size() < 1'000'000) half += "abcd efgh\n";  // 10 bytes a line
  script(fixture::kAnswerQuestionStreamRoute, {.deltas = {half, half, "b"}});
  const auto [ok, error] = stream(question_body(true));
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "OUTPUT_LIMIT");
  EXPECT_EQ(error["message"], kPreviewOverLimit);
  EXPECT_EQ(error["outcome"], "response_received");
  EXPECT_EQ(error["body"]["desktop_retained_draft"]["text"].get<std::string>().size(), kMaxPreviewBytes);
  EXPECT_EQ(relayed_text().size(), kMaxPreviewBytes);

  const auto [passed, reply] = stream(question_body(false));
  ASSERT_TRUE(passed) << reply["code"];
  EXPECT_EQ(relayed_text().size(), kMaxPreviewBytes + 1);
  EXPECT_EQ(page_->active_requests(), 0u);
}

}  // namespace
}  // namespace kovra::app::testing
