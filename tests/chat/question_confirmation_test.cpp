// The confirmation rounds of a question-first command through the real dispatcher against the fixture
// service: the analysis leaves its context under the question-first receipt, each confirmation request
// continues from it, and the final answer gives it up.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/chat/sources/sources.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::ChatBinding;

// Answered in SetUp from the statuses a test scripts; the context request that goes out before
// each project-bound confirmation has its own handler.
constexpr std::string_view kConfirmRoute = "/v1/intent/confirm-question-command";
const std::string kReceipt = "qf-receipt-1";
// The scripted analysis answers with this value and confirmation() sends it back, so the stored
// intent and the page's intent agree unless a test alters its own copy.
const Json kPendingIntent = {{"intent_class", "COMMAND"}, {"question", "ลบไฟล์เก่าด้วยไหม"}};

// Drives question-first rounds against a service whose analysis answers QUESTION_FIRST_PENDING. A
// test calls analyse() first, which leaves a source context under kReceipt, then script() with a
// status for each confirmation that should get through, then post(). Results are judged from the
// reply, from the requests the service recorded and from the receipts still held on the native
// side.
class QuestionConfirmation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("main.py", "print('hi')\n");
    page_ = std::make_unique<ChatPage>(service_.origin(), project_.outside() / "memory");
    page_->open_project(project_.root());
    service_.route(std::string(fixture::kContextPrepareRoute),
                   fixture::context_preparer(ChatBinding::kBound));
    service_.route(std::string(fixture::kAnalyzeRoute), [](const fixture::RecordedRequest& request) {
      const Json sent = Json::parse(request.body);
      // The project id is echoed from the request because an access block that names another
      // project ends an analysis with PROJECT_FOLDER_POLICY_MISSING.
      const Json access = {{"schema_version", 1},
                           {"authority", "SERVER_PROJECT_ACCESS"},
                           {"project_id", sent["project_id"]},
                           {"command", "CHAT_ONLY"}};
      const Json answer = {{"status", "QUESTION_FIRST_PENDING"}, {"question_first_receipt", kReceipt},
                           {"pending_intent", kPendingIntent},   {"answer", "ไฟล์เก่าคือ old.py"},
                           {"source_selection_version", 1},      {"project_folder_policy_version", 1},
                           {"project_access", access},           {"web_tools_version", 3}};
      return fixture::Reply::json(200, answer.dump());
    });
    // Each confirmation answers the next scripted status.
    service_.route(std::string(kConfirmRoute), [this](const fixture::RecordedRequest&) {
      // Each confirmation that arrives uses up one status. front() needs a non-empty deque, so a
      // test must script at least as many statuses as the confirmations it lets through.
      std::string status;
      {
        std::lock_guard lock(mutex_);
        status = statuses_.front();
        statuses_.pop_front();
      }
      Json answer = {{"status", status}};
      // The match is exact: a scripted "confirmed" in lower case gets a bare status with no
      // confirmed_intent.
      if (status == "CONFIRMED") {
        // The execution_binding becomes the key under which the context is kept for the streamed
        // turn, which the rounds test looks up as "binding-confirmed".
        answer["confirmed_intent"] = {{"execution_binding", "binding-confirmed"},
                                      {"schema_version", 2},
                                      {"status", "CONFIRMED"},
                                      {"intent_class", "COMMAND"},
                                      {"confirmed_at", 1'700'000'000'000}};
      }
      return fixture::Reply::json(200, answer.dump());
    });
  }

  // Replaces the whole queue, so statuses left over from an earlier script cannot answer a later
  // round.
  void script(std::vector<std::string> statuses) {
    std::lock_guard lock(mutex_);
    statuses_.assign(statuses.begin(), statuses.end());
  }

  // The call id is also handed to post_args, and call_ keeps the latest one, so stages(call_)
  // after a post reads the progress of that same call.
  std::pair<bool, Json> post(const std::string& route, const Json& body) {
    const std::uint64_t id = ++call_;
    return page_->call(id, "api_post", post_args(core::new_uuid_v4(), route, body, id));
  }
  // The ASSERT macros need a void function, and a failed one returns from this helper only; the
  // calling test carries on with the failure recorded.
  void analyse() {
    const auto [ok, reply] = post(std::string(fixture::kAnalyzeRoute),
                                  Json{{"project_id", page_->project_id()}, {"message", "ลบโค้ดเก่า"}});
    ASSERT_TRUE(ok) << reply.dump();
    ASSERT_EQ(reply["body"]["status"], "QUESTION_FIRST_PENDING");
  }
  // Passing false leaves out project_id, which makes the confirmation one that belongs to no
  // project.
  Json confirmation(bool with_project = true) {
    Json body = {{"question_first_receipt", kReceipt},
                 {"pending_intent", kPendingIntent},
                 {"raw_intent", "ลบโค้ดเก่า"},
                 {"answer_receipt", "answer-1"},
                 {"user_response", "ใช่"}};
    if (with_project) body["project_id"] = page_->project_id();
    return body;
  }
  // Reads the native store under its lock instead of inferring from a reply. The key is a
  // question-first receipt or the execution binding of a confirmed intent.
  bool receipt_kept(const std::string& key) { return (*page_->states.sources->lock())->contains(key); }
  // Needs at least one recorded request, since back() is called on the copied list.
  Json last_sent() { return Json::parse(service_.requests().back().body); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t call_ = 0;
  std::mutex mutex_;
  // Guarded by mutex_, as both script() and the confirmation handler change it; the front is the
  // next answer.
  std::deque<std::string> statuses_;
};

TEST_F(QuestionConfirmation, RoundsContinueFromTheReceiptUntilTheFinalAnswerGivesItUp) {
  analyse();
  // The turn's one number: the analysis was sent it, and every confirmation of the turn sends it too.
  EXPECT_EQ(last_sent()["input_turn"], 1);
  // Three rounds: the first two must keep the receipt, including "confirmed", which differs from
  // the final status only in case. Only the third, "CONFIRMED", ends them.
  script({"NEEDS_CONFIRMATION", "confirmed", "CONFIRMED"});
  for (const char* status : {"NEEDS_CONFIRMATION", "confirmed"}) {
    const auto [ok, reply] = post(std::string(kConfirmRoute), confirmation());
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply["body"]["status"], status);
    EXPECT_EQ(reply["body"]["desktop_input_turn"], 1);
    EXPECT_EQ(last_sent()["input_turn"], 1);
    EXPECT_TRUE(receipt_kept(kReceipt)) << status;
    // The analysis's context went out again with the page's members, with no second scan.
    const Json sent = last_sent();
    EXPECT_EQ(sent["current_files"][0]["path"], "main.py");
    EXPECT_TRUE(sent.contains("context_routes") && sent["session_id"].is_string());
    EXPECT_EQ(sent["user_response"], "ใช่");
    EXPECT_EQ(sent["pending_intent"], kPendingIntent);
    // The list is compared whole, so an extra stage, such as the source_scan an analysis reports,
    // would fail the round.
    EXPECT_EQ(page_->stages(call_),
              (std::vector<std::string>{"context_request", "sending_request", "result_received"}));
  }

  const auto [ok, reply] = post(std::string(kConfirmRoute), confirmation());
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["body"]["status"], "CONFIRMED");
  EXPECT_FALSE(receipt_kept(kReceipt));
  EXPECT_TRUE(receipt_kept("binding-confirmed"));  // the confirmed intent waits for the streamed turn

  // The count is taken before the repeat so that the check below also rules out the context
  // request, which a confirmation normally sends first.
  const std::size_t sent_before = service_.requests().size();
  const auto [again, error] = post(std::string(kConfirmRoute), confirmation());
  ASSERT_FALSE(again);
  EXPECT_EQ(error["code"], "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(error["message"], kSourceReceiptMissing);
  EXPECT_EQ(error["outcome"], "not_sent");
  EXPECT_EQ(service_.requests().size(), sent_before);
  EXPECT_EQ(page_->active_requests(), 0u);
}

// A confirmation sends the context request, then the confirmation. The service is gone (nothing
// listens on its port) once it answered the context request: the confirmation that could not be sent
// leaves the command's result unknown, never "not sent", and the receipt stays for another round.
TEST_F(QuestionConfirmation,
       AConfirmationThatCouldNotBeSentAfterItsContextWasAnsweredLeavesItsResultUnknown) {
  analyse();
  // CONFIRMED is the answer that would give up the receipt, so finding the receipt kept at the end
  // also shows that this answer was never received.
  script({"CONFIRMED"});
  const std::size_t sent_before = service_.requests().size();
  go_away(service_, fixture::kContextPrepareRoute);
  const auto [ok, error] = post(std::string(kConfirmRoute), confirmation());
  ASSERT_FALSE(ok);
  expect_refused_press(error, "unknown", service_.origin());
  // The one additional request is the context request.
  EXPECT_EQ(service_.requests().size(), sent_before + 1);
  EXPECT_TRUE(receipt_kept(kReceipt));
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(QuestionConfirmation, WithoutAProjectNothingOfItIsSentAndNoReceiptIsGivenUp) {
  analyse();
  script({"CANCELLED"});
  const auto [ok, reply] = post(std::string(kConfirmRoute), confirmation(false));
  ASSERT_TRUE(ok) << reply.dump();
  // The body is compared whole, so it also shows that no desktop_input_turn was added, as it is in
  // a project's rounds.
  EXPECT_EQ(reply["body"], (Json{{"status", "CANCELLED"}}));
  const Json sent = last_sent();
  EXPECT_FALSE(sent.contains("current_files") || sent.contains("context_routes") ||
               sent.contains("input_turn"));
  EXPECT_TRUE(receipt_kept(kReceipt));
}

TEST_F(QuestionConfirmation, AnIntentOtherThanTheStoredOneIsRefusedBeforeSending) {
  analyse();
  Json body = confirmation();
  // Only the question changes while intent_class stays COMMAND, so a comparison of the class alone
  // would let this body through. No status is scripted because the service must not be reached.
  body["pending_intent"]["question"] = "ลบทุกไฟล์";
  const std::size_t sent_before = service_.requests().size();
  const auto [ok, error] = post(std::string(kConfirmRoute), body);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "SOURCE_CONTEXT_INVALID");
  // A missing receipt gives the same code, so the message is what tells the two refusals apart.
  EXPECT_EQ(error["message"], kSourceReceiptIntentMismatch);
  EXPECT_EQ(service_.requests().size(), sent_before);
  EXPECT_TRUE(receipt_kept(kReceipt));
}

}  // namespace
}  // namespace kovra::app::testing
