// The code-web consent flow of a streamed chat turn through the real dispatcher, against the loopback
// fixture service and a real keyring (the search key is read from it): the user's "N" in the native
// dialog reaches the service and nothing is searched; "Y" runs one search whose at most three
// excerpts reach the service and the turn's reply; the same permission presented in a later turn is
// refused, since one-time permissions are spent for the whole run.
#include <gtest/gtest.h>

#include <mutex>

#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "app/chat/web/code_web_consent.hpp"
#include "app/chat/web/code_web_request.hpp"
#include "core/ids.hpp"
#include "runtime/web/web_search_test_support.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/code_web.hpp"
#include "tests/fixture_service/source_broker.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using Poll = fixture::CodeWebScript::Poll;

const std::string kRawIntent = "เขียน hook ใหม่";

class CodeWebConsent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("app.py", "print('hi')\n");
    page_ = std::make_unique<ChatPage>(service_.origin());
    // The application as a user runs it: keys come from the keyring and the consent is asked.
    ApiInner inner = **lock_api(*page_->states.api);
    settings_ = inner.settings;
    page_->states.api = std::make_shared<Api>("desktop-" + core::new_uuid_v4(), std::nullopt, std::nullopt,
                                              false, std::move(inner));
    page_->states.api->web_search_endpoint =
        runtime::web::WebSearchEndpointTestAccess::loopback(service_.port());
    profile_ = *resolve_profile(settings_);
    for (std::string_view slot :
         {std::string_view("kovra"), profile_.provider, std::string_view("zai_general")})
      ASSERT_TRUE(write_credential(*credential_target(settings_, slot),
                                   core::SecretString(std::string_view("test-key-0001"))));
    page_->open_project(project_.root());
    fixture::serve_turn_preparation(
        service_, {{"action", "MODIFY_BEHAVIOR"}, {"scope", "PROJECT"}, {"requires_mutation", false}});
    // The turn's source broker runs beside the stream until the consent signal: an idle service.
    fixture::serve_source_broker(service_, {});
  }

  fixture::CodeWebScript script(std::vector<Poll> polls) {
    return {.polls = std::move(polls),
            .provider = std::string(profile_.provider),
            .model = std::string(profile_.model)};
  }

  // One analysed and streamed turn; the reply of the stream.
  std::pair<bool, Json> turn() {
    const Json analysis = {
        {"project_id", page_->project_id()}, {"message", kRawIntent}, {"web_enabled", false}};
    std::uint64_t id = ++calls_;
    const auto [analysed, answer] =
        page_->call(id, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", analysis, id));
    EXPECT_TRUE(analysed) << answer.dump();
    stream_call_ = ++calls_;
    const Json body = {{"project_id", page_->project_id()},
                       {"raw_intent", kRawIntent},
                       {"confirmed_intent", answer["body"]["confirmed_intent"]}};
    return page_->call(
        stream_call_, "api_stream",
        post_args(core::new_uuid_v4(), std::string(fixture::kChatStreamRoute), body, stream_call_));
  }
  std::vector<Json> completions() const { return sent_to(service_, fixture::kCodeWebCompleteRoute); }
  std::size_t searches() const { return sent_to(service_, fixture::kWebSearchProviderRoute).size(); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  Settings settings_;
  ProfileEntry profile_;
  std::uint64_t calls_ = 0;
  std::uint64_t stream_call_ = 0;
};

TEST_F(CodeWebConsent, NoInTheDialogReachesTheServiceAndNothingIsSearched) {
  fixture::CodeWebRounds(script({Poll::kConsent})).install(service_);
  page_->app.confirm_answer = false;
  const auto [ok, reply] = turn();
  ASSERT_TRUE(ok) << reply.dump();
  ASSERT_EQ(page_->app.confirmations.size(), 1u);
  const platform::shell::ConfirmDialog& asked = page_->app.confirmations[0];
  EXPECT_EQ(asked.title, kCodeWebDialogTitle);
  EXPECT_EQ(asked.accept_label, kCodeWebAllow);
  EXPECT_EQ(asked.cancel_label, kCodeWebDecline);
  EXPECT_NE(asked.text.find("คำค้น: react 19 useEffect cleanup"), std::string::npos);
  const std::vector<Json> reported = completions();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["consent"], (Json{{"id", "consent-1"}, {"decision", "N"}}));
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(reply["body"]["code_web_declined"], true);
  EXPECT_EQ(reply["body"]["code_web_searches"], 0);
  EXPECT_FALSE(reply["body"].contains("code_web_sources"));
  const std::vector<std::string> stages = page_->stages(stream_call_);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "code_web_declined"), stages.end());
}

TEST_F(CodeWebConsent, YesRunsOneSearchAndASecondUseOfThePermissionIsRefused) {
  fixture::CodeWebRounds(script({Poll::kConsent, Poll::kToolCall})).install(service_);
  page_->app.confirm_answer = true;
  const auto [ok, reply] = turn();
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(searches(), 1u);
  std::vector<Json> reported = completions();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["consent"]["decision"], "Y");
  const Json& data = reported[1]["data"];
  ASSERT_EQ(data["fragments"].size(), 3u);  // of the provider's five results
  EXPECT_EQ(reported[1]["permission"]["claims"]["id"], "perm-1");
  EXPECT_EQ(reply["body"]["code_web_searches"], 1);
  EXPECT_EQ(reply["body"]["code_web_declined"], false);
  ASSERT_EQ(reply["body"]["code_web_sources"].size(), 3u);
  EXPECT_EQ(reply["body"]["code_web_sources"][0]["url"], "https://react.dev/reference/1");

  // A later turn of the same run presents the same permission: refused, reported, and not searched.
  const auto [again_ok, again] = turn();
  ASSERT_TRUE(again_ok) << again.dump();
  EXPECT_EQ(searches(), 1u);
  reported = completions();
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[3]["failure"], "WEB_SEARCH_FAILED");
  EXPECT_EQ(again["body"]["code_web_error"]["code"], "TOOL_PERMISSION_SPENT");
  EXPECT_EQ(again["body"]["code_web_searches"], 0);
}

// The consent loop fails while the stream is still open (the service asks consent for a model the turn
// does not use): the request is cancelled here and at the service, the turn ends with the loop's
// refusal, and nothing is asked, reported or searched.
TEST_F(CodeWebConsent, AFlowThatFailsWhileTheStreamIsOpenEndsTheTurnWithItsRefusal) {
  std::mutex mutex;
  Json streamed;
  service_.route(std::string(fixture::kChatStreamRoute), [&](const fixture::RecordedRequest& request) {
    const Json sent = Json::parse(request.body);
    {
      std::lock_guard lock(mutex);
      streamed = sent;
    }
    const Json policy = {{"authority", "SERVER_CODE_WEB"},
                         {"schema_version", 2},
                         {"command", "REQUEST_USER_CONSENT"},
                         {"mode", "NO_TOTAL_TIMEOUT"},
                         {"reason", "AWAITING_USER_CODE_WEB_CONSENT"},
                         {"native_tool", "Kovra_web_search"},
                         {"execution_binding", sent["confirmed_intent"]["execution_binding"]},
                         {"client_request_id", sent["client_request_id"]},
                         {"project_id", sent["project_id"]}};
    return fixture::Reply::sse({fixture::Step::data(fixture::sse_event("started", "{}")),
                                fixture::Step::data(fixture::sse_event("code_policy", policy.dump())),
                                fixture::Step::hang()});
  });
  service_.route(std::string(fixture::kCodeWebPollRoute), [&](const fixture::RecordedRequest&) {
    Json sent;
    {
      std::lock_guard lock(mutex);
      sent = streamed;
    }
    const Json intent = sent["confirmed_intent"];
    const Json request = {{"authority", "SERVER_CODE_WEB"},
                          {"command", "REQUEST_CODE_WEB_CONSENT"},
                          {"project_id", sent["project_id"]},
                          {"execution_binding", intent["execution_binding"]},
                          {"raw_intent_hash", intent["raw_intent_hash"]},
                          {"provider", profile_.provider},
                          {"model", std::string(profile_.model) + "-other"},
                          {"consent_id", "consent-1"},
                          {"tool_call",
                           {{"id", "consent-1"},
                            {"name", "Kovra_web_search"},
                            {"arguments", {{"query", "react 19 useEffect cleanup"}, {"limit", 3}}}}},
                          {"decision_options", {"Y", "N"}},
                          {"code_freshness",
                           {{"authority", "SERVER_CODE_WEB"},
                            {"schema_version", 2},
                            {"uncertainty", "ไม่แน่ใจ API cleanup ของ React 19"},
                            {"reason", "UNVERIFIED_API"}}}};
    return fixture::Reply::json(200, request.dump());
  });
  service_.reply(std::string(fixture::kRequestsCancelRoute), fixture::Reply::json(200, "{}"));
  page_->app.confirm_answer = true;

  const auto [ok, error] = turn();
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "INVALID_INPUT");
  EXPECT_EQ(error["message"], kConsentMismatch);
  EXPECT_TRUE(page_->app.confirmations.empty());
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(searches(), 0u);
  const std::vector<Json> cancels = sent_to(service_, fixture::kRequestsCancelRoute);
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels[0]["request_id"], streamed["client_request_id"]);
  EXPECT_EQ(page_->active_requests(), 0u);
}

}  // namespace
}  // namespace kovra::app::testing
