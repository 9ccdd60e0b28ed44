// A whole chat turn through the real dispatcher against the fixture service: the intent is analysed,
// then the streamed turn serves the service's source reads beside the stream, relays the answer and
// records the turn in the project's memory; and the same turn cancelled, with a rejected draft, and
// with a source read the request's permission does not cover.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "api/network_error.hpp"
#include "app/chat/stream/stream_context.hpp"
#include "app/plans/cache/plans.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/turn_context.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/source_broker.hpp"
#include "tests/fixture_service/workflow.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::ChatStreamScript;

const std::string kAppText = "print('save')\n";
const std::string kUtilText = "def save():\n    return True\n";
const std::string kRawIntent = "เพิ่มปุ่มบันทึก";

class ChatStreamTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("app.py", kAppText);
    project_.write("lib/util.py", kUtilText);
    page_ = std::make_unique<ChatPage>(service_.origin(), memory_root());
    page_->open_project(project_.root());
    fixture::serve_turn_preparation(
        service_, {{"action", "MODIFY_BEHAVIOR"}, {"scope", "PROJECT"}, {"requires_mutation", true}});
  }

  std::filesystem::path memory_root() const { return project_.outside() / "memory"; }
  std::uint64_t input_turn() {
    return *runtime::memory::read_input_turn(memory_root(), page_->project_id(), core::CancellationToken());
  }
  std::optional<Json> latest_input() {
    return *runtime::memory::read_latest_input(memory_root(), page_->project_id(), core::CancellationToken());
  }

  // The intent analysis that admits the chat turn; returns the confirmed intent.
  Json analyse() {
    const Json body = {{"project_id", page_->project_id()}, {"message", kRawIntent}, {"web_enabled", false}};
    const std::uint64_t id = ++calls_;
    const auto [ok, reply] =
        page_->call(id, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, id));
    EXPECT_TRUE(ok) << reply.dump();
    return reply["body"]["confirmed_intent"];
  }

  // The service answers two reads of the project's files, and holds its code back until both arrived.
  void serve_two_reads() {
    fixture::SourceBrokerScript broker;
    broker.polls = {
        fixture::poll_answer({fixture::file_read("r1", "app.py", core::sha256_label(kAppText)),
                              fixture::file_read("r2", "lib/util.py", core::sha256_label(kUtilText))})};
    broker.on_supply = [this](std::size_t n, const Json&) {
      std::lock_guard lock(mutex_);
      supplies_ = n;
      supplied_.notify_all();
    };
    fixture::serve_source_broker(service_, std::move(broker));
  }
  std::function<void()> wait_for_supplies(std::size_t count) {
    return [this, count] {
      std::unique_lock lock(mutex_);
      supplied_.wait_for(lock, std::chrono::seconds(60), [&] { return supplies_ >= count; });
    };
  }

  // The result of a turn whose memory policy lets the turn be recorded.
  Json remembered_result(const std::string& answer) {
    return testing::remembered_result(page_->project_id(), answer, "srv-stream-1");
  }

  // The proposal's health round: a workflow that approves it without a check and lets the turn be
  // remembered.
  void approve_at_first_decision() {
    service_.route(std::string(fixture::kWorkflowDecideRoute),
                   fixture::workflow_decide({.record = {{"command", "COMPLETE"},
                                                        {"apply_allowed", true},
                                                        {"health_status", "PASSED"},
                                                        {"health_message", "ok"}},
                                             .remember_answer = true}));
  }

  void start_stream(const std::string& request_id, const Json& intent, const Json& extra = Json::object()) {
    call_ = ++calls_;
    Json body = {
        {"project_id", page_->project_id()}, {"raw_intent", kRawIntent}, {"confirmed_intent", intent}};
    body.update(extra);
    page_->start(call_, "api_stream",
                 post_args(request_id, std::string(fixture::kChatStreamRoute), body, call_));
  }

  std::vector<Json> sent(std::string_view route) const { return sent_to(service_, route); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t calls_ = 0;
  std::uint64_t call_ = 0;
  std::mutex mutex_;
  std::condition_variable supplied_;
  std::size_t supplies_ = 0;
};

TEST_F(ChatStreamTurn, AWholeTurnServesTheReadsStreamsTheAnswerAndRemembersTheTurn) {
  const Json intent = analyse();
  ASSERT_EQ(input_turn(), 1u);
  serve_two_reads();
  // The proposal's health round: the service's plan, approved at the first decision.
  service_.route(std::string(fixture::kModifyPlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print('saved')\n", std::nullopt}}}, false));
  approve_at_first_decision();
  const std::string answer = "เพิ่มปุ่ม save แล้ว";
  service_.route(std::string(fixture::kChatStreamRoute),
                 fixture::chat_streamer({.deltas = {"เพิ่มปุ่ม", " save ", "แล้ว"},
                                         .split_frames = true,
                                         .acknowledge = true,
                                         .before_acknowledgement = wait_for_supplies(2),
                                         .result = remembered_result(answer)}));
  start_stream(core::new_uuid_v4(), intent);
  const auto [ok, reply] = page_->reply(call_);
  ASSERT_TRUE(ok) << reply.dump();

  // Both reads were served from the request's snapshot while the stream was open.
  const std::vector<Json> supplies = sent(fixture::kSourceSupplyRoute);
  ASSERT_EQ(supplies.size(), 2u);
  EXPECT_EQ(supplies[0].dump().find(kAppText.substr(0, 5)) != std::string::npos, true);
  // The answer reached the page, then the desktop's members were added to the result.
  std::string relayed;
  for (const Json& message : page_->stream_messages(call_)) {
    if (message["event"] == "delta") relayed += message["text"].get<std::string>();
  }
  EXPECT_EQ(relayed, answer);
  EXPECT_FALSE(reply["body"].contains("desktop_plan_error")) << reply["body"]["desktop_plan_error"].dump();
  // The result carried a proposal: it is kept in Plans under the id the page receives.
  ASSERT_TRUE(reply["body"]["desktop_proposal_id"].is_string()) << reply["body"].dump();
  auto proposal =
      get_live_proposal(*page_->states.plans, reply["body"]["desktop_proposal_id"].get<std::string>());
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(proposal->answer, answer);
  EXPECT_EQ(proposal->issue_id, "issue-1");
  EXPECT_EQ(reply["body"]["desktop_health"],
            (Json{{"status", "PASSED"}, {"message", "ok"}, {"apply_allowed", true}}));
  EXPECT_EQ(reply["body"]["desktop_memory"], (Json{{"status", "SAVED"}, {"input_turn", 1}}));
  EXPECT_EQ(input_turn(), 1u);  // advanced once, by the analysis
  // The analysis that admitted the turn was sent the same number the turn is remembered under.
  const std::vector<Json> analysed = sent("/v1/intent/analyze-ai");
  ASSERT_EQ(analysed.size(), 1u);
  EXPECT_EQ(analysed[0]["input_turn"], 1);
  EXPECT_EQ(latest_input(), (Json{{"input", kRawIntent}, {"turn", 1}}));
  const std::vector<std::string> stages = page_->stages(call_);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "code_receiving"), stages.end());
  const Json streamed = sent(fixture::kChatStreamRoute).at(0);
  EXPECT_TRUE(streamed["current_files"].is_array());
  EXPECT_TRUE(streamed["short_note_context"].is_string());
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A turn that creates a project keeps its text as a private draft beside the settings file once its
// proposal is stored: the streamed preview, else the final answer.
TEST_F(ChatStreamTurn, ACreateTurnKeepsItsTextAsADraft) {
  const std::filesystem::path settings = project_.outside() / "config" / "connection.json";
  ApiInner inner = **lock_api(*page_->states.api);
  page_->states.api =
      std::make_shared<Api>("desktop-" + core::new_uuid_v4(), std::nullopt, settings, true, std::move(inner));
  service_.route(std::string(fixture::kAnalyzeRoute),
                 fixture::intent_analyzer(
                     fixture::ChatBinding::kBound, std::chrono::milliseconds(0),
                     {{"action", "CREATE_NEW"}, {"scope", "PROJECT"}, {"requires_mutation", true}}));
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"main.py", "print('new')\n", std::nullopt}}}, true));
  approve_at_first_decision();
  struct Case {
    std::vector<std::string> deltas;
    std::string answer;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {{"สร้าง", "โปรเจกต์"}, "คำตอบสุดท้าย", "สร้างโปรเจกต์"},
      {{}, "คำตอบสุดท้าย", "คำตอบสุดท้าย"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const Json intent = analyse();
    ASSERT_EQ(intent.value("action", ""), "CREATE_NEW") << intent.dump();
    service_.route(std::string(fixture::kChatStreamRoute),
                   fixture::chat_streamer({.deltas = c.deltas, .result = remembered_result(c.answer)}));
    start_stream(core::new_uuid_v4(), intent);
    const auto [ok, reply] = page_->reply(call_);
    ASSERT_TRUE(ok) << reply.dump();
    ASSERT_TRUE(reply["body"].value("desktop_proposal_id", Json()).is_string()) << reply["body"].dump();
    const Json storage = reply["body"].value("desktop_creation_draft_storage", Json());
    ASSERT_EQ(storage["status"], "SAVED") << storage.dump();
    const std::filesystem::path saved = storage["path"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), settings.parent_path() / "project-drafts");
    EXPECT_EQ(storage["hash"], core::sha256_label(c.saved));
    struct stat info {};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::ifstream in(saved);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.saved);
  }
}

// Web evidence the page names by its desktop id goes into the streamed request in its place, and is
// handed out once: an id the cache no longer holds refuses the turn before anything is streamed.
TEST_F(ChatStreamTurn, NamedWebEvidenceIsTakenIntoTheStreamedRequestOnce) {
  fixture::serve_source_broker(service_, {});  // an idle service: no reads
  service_.route(std::string(fixture::kModifyPlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print('saved')\n", std::nullopt}}}, false));
  approve_at_first_decision();
  service_.route(std::string(fixture::kChatStreamRoute),
                 fixture::chat_streamer({.deltas = {"ตอบ"}, .result = remembered_result("ตอบ")}));
  const Json evidence = {{"receipt", {{"claims", {{"id", "evidence-1"}}}}},
                         {"data", {{"fragments", Json::array()}}}};
  const std::string project_id = page_->project_id();
  {
    auto inner = *lock_api(*page_->states.api);
    const runtime::web::WebScope scope{inner->settings.origin, inner->settings.profile, project_id};
    inner->web.evidence_records["desktop-evidence-1"] =
        runtime::web::WebRecord{scope, core::system_clock().now(), evidence};
  }
  start_stream(core::new_uuid_v4(), analyse(), {{"web_evidence_id", "desktop-evidence-1"}});
  const auto [ok, reply] = page_->reply(call_);
  ASSERT_TRUE(ok) << reply.dump();
  const Json streamed = sent(fixture::kChatStreamRoute).at(0);
  EXPECT_EQ(streamed["web_evidence"], evidence);
  EXPECT_FALSE(streamed.contains("web_evidence_id"));
  EXPECT_FALSE((*lock_api(*page_->states.api))->web.evidence_records.contains("desktop-evidence-1"));

  start_stream(core::new_uuid_v4(), analyse(), {{"web_evidence_id", "desktop-evidence-1"}});
  const auto [again_ok, again] = page_->reply(call_);
  ASSERT_FALSE(again_ok);
  EXPECT_EQ(again["code"], "WEB_EVIDENCE_EXPIRED");
  EXPECT_EQ(again["outcome"], "not_sent");
  EXPECT_EQ(sent(fixture::kChatStreamRoute).size(), 1u);
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A CONTINUE turn goes on only with the continuation receipt its analysis checked. The analysis keeps
// one for every CONTINUE it admits; a receipt that lacks it all the same is refused before the stream.
TEST_F(ChatStreamTurn, AContinueTurnWithoutItsCheckedContinuationReceiptIsRefused) {
  Json intent = analyse();
  intent["intent_class"] = "CONTINUE";
  {
    auto receipts = page_->states.sources->lock();
    ASSERT_TRUE(receipts.has_value());
    SourceReceipt& receipt = (*receipts)->at(intent["execution_binding"].get<std::string>());
    ASSERT_FALSE(receipt.context.continuation_receipt.has_value());
    receipt.intent = intent;
  }
  start_stream(core::new_uuid_v4(), intent);
  const auto [ok, error] = page_->reply(call_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "INVALID_INPUT");
  EXPECT_EQ(error["message"], kContinueNeedsReceipt);
  EXPECT_EQ(error["outcome"], "not_sent");
  EXPECT_TRUE(sent(fixture::kChatStreamRoute).empty());
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A cancel while the stream is open tells the service and records nothing of the turn.
TEST_F(ChatStreamTurn, ACancelledTurnTellsTheServiceAndRecordsNothing) {
  const Json intent = analyse();
  service_.reply(std::string(fixture::kRequestsCancelRoute), fixture::Reply::json(200, "{}"));
  fixture::serve_source_broker(service_, {});  // an idle service: no reads
  service_.route(std::string(fixture::kChatStreamRoute),
                 fixture::chat_streamer({.deltas = {"ครึ่ง"}, .end = ChatStreamScript::End::kHang}));
  const std::string request_id = core::new_uuid_v4();
  start_stream(request_id, intent);
  page_->wait_for_stream_messages(call_, 2);
  ASSERT_TRUE(page_->call(9000, "cancel_api_request", Json{{"requestId", request_id}}).first);
  const auto [ok, error] = page_->reply(call_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "CANCELLED");
  // Told once by the cancel command, and once more when the broker beside the stream noticed the
  // cancel before the stream did.
  const std::vector<Json> cancels = sent(fixture::kRequestsCancelRoute);
  ASSERT_FALSE(cancels.empty());
  for (const Json& cancel : cancels) EXPECT_EQ(cancel["request_id"], request_id);
  EXPECT_EQ(latest_input(), std::nullopt);
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A read of a file the request's snapshot does not list is refused with nothing read or sent; the
// request is cancelled at the service.
TEST_F(ChatStreamTurn, AReadOutsideThePermissionIsRefusedAndNothingIsRead) {
  const Json intent = analyse();
  // Written after the analysis: on disk, but outside the snapshot the turn's permission covers.
  project_.write("secret.txt", "not for the service\n");
  service_.reply(std::string(fixture::kRequestsCancelRoute), fixture::Reply::json(200, "{}"));
  fixture::SourceBrokerScript broker;
  broker.polls = {fixture::poll_answer(
      {fixture::file_read("r1", "secret.txt", core::sha256_label(std::string("not for the service\n")))})};
  fixture::serve_source_broker(service_, std::move(broker));
  service_.route(std::string(fixture::kChatStreamRoute),
                 fixture::chat_streamer({.end = ChatStreamScript::End::kHang}));
  const std::string request_id = core::new_uuid_v4();
  start_stream(request_id, intent);
  const auto [ok, error] = page_->reply(call_);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(error["outcome"], "unknown");
  EXPECT_TRUE(sent(fixture::kSourceSupplyRoute).empty());
  EXPECT_EQ(sent(fixture::kRequestsCancelRoute).size(), 1u);
  EXPECT_EQ(page_->active_requests(), 0u);
}

// The turn's proposal gets its health round after the stream: the service's plan, then its first
// decision. The service is gone (nothing listens on its port) once it answered the plan, so the
// decision's connection never stands. The round never fails the turn; what it says of itself is the
// NETWORK error whose result is not known, not that nothing was sent.
TEST_F(ChatStreamTurn, AHealthDecisionThatCouldNotBeSentAfterThePlanWasAnsweredLeavesItsResultUnknown) {
  const Json intent = analyse();
  serve_two_reads();
  service_.route(std::string(fixture::kModifyPlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print('saved')\n", std::nullopt}}}, false));
  approve_at_first_decision();
  service_.route(std::string(fixture::kChatStreamRoute),
                 fixture::chat_streamer({.deltas = {"เพิ่มปุ่ม"},
                                         .acknowledge = true,
                                         .before_acknowledgement = wait_for_supplies(2),
                                         .result = remembered_result("เพิ่มปุ่ม")}));
  service_.refuse_after(std::string(fixture::kModifyPlanRoute));
  start_stream(core::new_uuid_v4(), intent);
  const auto [ok, reply] = page_->reply(call_);
  ASSERT_TRUE(ok) << reply.dump();
  const Json& body = reply["body"];
  const Json folded =
      body.contains("desktop_repair_error") ? body["desktop_repair_error"] : body["desktop_health"];
  EXPECT_EQ(folded["message"], refused_connection_message(api::kNetworkMessage, service_.origin()))
      << body.dump();
  EXPECT_TRUE(sent(fixture::kWorkflowDecideRoute).empty());
  EXPECT_EQ(page_->active_requests(), 0u);
}

}  // namespace
}  // namespace kovra::app::testing
