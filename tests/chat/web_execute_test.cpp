// The permitted web work of a confirmed turn ("/v1/web/execute") through the real dispatcher against
// the fixture service: the stored draft goes back to the service, a commanded search runs once at the
// loopback stand-in of the provider and its excerpts become the page's evidence; a search without
// the user's web consent and a draft used twice are refused; a commanded page capture goes through
// the capture run, whose refusal is reported to the service as CAPTURE_FAILED and reaches the page
// with no web usage.
#include <gtest/gtest.h>

#include "api/network_error.hpp"
#include "app/api/profiles.hpp"
#include "app/chat/posted/web_execute.hpp"
#include "core/ids.hpp"
#include "runtime/web/testdata/capture_recipe.hpp"
#include "runtime/web/web_search_test_support.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/code_web.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::RecordedRequest;
using fixture::Reply;

constexpr std::string_view kExecuteRoute = "/v1/web/execute";

class WebExecute : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("app.py", "print('hi')\n");
    page_ = std::make_unique<ChatPage>(service_.origin());
    page_->states.api->web_search_endpoint =
        runtime::web::WebSearchEndpointTestAccess::loopback(service_.port());
    page_->open_project(project_.root());
    const ProfileEntry profile = *resolve_profile((*lock_api(*page_->states.api))->settings);
    script_.provider = profile.provider;
    script_.model = profile.model;
    service_.route(std::string(fixture::kContextPrepareRoute),
                   fixture::context_preparer(fixture::ChatBinding::kBound));
    service_.route(std::string(fixture::kAnalyzeRoute),
                   fixture::intent_analyzer(fixture::ChatBinding::kBound));
    service_.reply(std::string(fixture::kWebSearchProviderRoute), fixture::web_search_results());
    service_.route(std::string(kCaptureCompleteRoute), [](const RecordedRequest& request) {
      const Json report = Json::parse(request.body);
      return Reply::json(
          200, fixture::web_evidence_command(report["data"], report["project_id"], "evidence-1").dump());
    });
  }

  // The analysis with web use allowed: the body of the later execute request.
  Json analysed() {
    const Json body = {{"project_id", page_->project_id()},
                       {"message", "react 19 useEffect cleanup"},
                       {"web_enabled", true}};
    const std::uint64_t id = ++calls_;
    const auto [ok, reply] =
        page_->call(id, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, id));
    EXPECT_TRUE(ok) << reply.dump();
    return {{"project_id", page_->project_id()},
            {"raw_intent", "react 19 useEffect cleanup"},
            {"confirmed_intent", reply["body"]["confirmed_intent"]},
            {"desktop_web_request_id", reply["body"]["desktop_web_request_id"]},
            {"user_web_consent", true}};
  }
  void answer_execute(std::function<Json(const Json&)> answer) {
    service_.route(std::string(kExecuteRoute), [answer = std::move(answer)](const RecordedRequest& request) {
      return Reply::json(200, answer(Json::parse(request.body)).dump());
    });
  }
  std::pair<bool, Json> execute(const Json& body) {
    const std::uint64_t id = ++calls_;
    return page_->call(id, "api_post", post_args(core::new_uuid_v4(), std::string(kExecuteRoute), body, id));
  }
  std::size_t searches() const { return sent_to(service_, fixture::kWebSearchProviderRoute).size(); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  fixture::CodeWebScript script_;
  std::uint64_t calls_ = 0;
};

TEST_F(WebExecute, ACommandedSearchRunsOnceAndItsExcerptsBecomeThePagesEvidence) {
  answer_execute([this](const Json& sent) { return fixture::web_search_command(sent, script_); });
  const Json body = analysed();
  const auto [ok, reply] = execute(body);
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(searches(), 1u);
  const std::vector<Json> executed = sent_to(service_, kExecuteRoute);
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0]["web_draft"]["claims"]["request"]["action"], "SEARCH");
  EXPECT_FALSE(executed[0].contains("desktop_web_request_id"));
  const std::vector<Json> reports = sent_to(service_, kCaptureCompleteRoute);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["data"]["fragments"].size(), 3u);
  EXPECT_TRUE(reply["body"]["desktop_web_evidence_id"].is_string());
  EXPECT_EQ(reply["body"]["web_sources"].size(), 3u);
  EXPECT_EQ(reply["body"]["web_usage"]["search_requests"], 1);

  // The draft was used up by the first request.
  const auto [again_ok, again] = execute(body);
  ASSERT_FALSE(again_ok);
  EXPECT_EQ(again["code"], "WEB_DRAFT_EXPIRED");
  EXPECT_EQ(sent_to(service_, kExecuteRoute).size(), 1u);
}

// The web step sends the execute request, runs the search the answer commands at the provider, then
// reports the search. The service is gone (nothing listens on its port) once it answered the execute
// request; the provider stays. The report that could not be sent leaves the step's result unknown: it
// never says that nothing was sent.
TEST_F(WebExecute, AReportThatCouldNotBeSentAfterTheExecuteWasAnsweredLeavesItsResultUnknown) {
  fixture::FixtureService provider;
  ASSERT_TRUE(provider.start().has_value());
  provider.reply(std::string(fixture::kWebSearchProviderRoute), fixture::web_search_results());
  page_->states.api->web_search_endpoint =
      runtime::web::WebSearchEndpointTestAccess::loopback(provider.port());
  answer_execute([this](const Json& sent) { return fixture::web_search_command(sent, script_); });
  const Json body = analysed();
  service_.refuse_after(std::string(kExecuteRoute));
  const auto [ok, error] = execute(body);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "NETWORK");
  EXPECT_EQ(error["message"], refused_connection_message(api::kNetworkMessage, service_.origin()));
  EXPECT_EQ(error["outcome"], "unknown");
  EXPECT_EQ(error["body"]["web_usage"]["search_requests"], 1);
  EXPECT_EQ(sent_to(service_, kExecuteRoute).size(), 1u);
  EXPECT_EQ(sent_to(provider, fixture::kWebSearchProviderRoute).size(), 1u);
  EXPECT_TRUE(sent_to(service_, kCaptureCompleteRoute).empty());
}

TEST_F(WebExecute, RefusedWorkTellsThePageAndSearchesNothing) {
  struct Case {
    const char* what;
    std::function<Json(const Json&)> answer;
    bool consent;
    std::string code;
    std::size_t reports;  // completion reports sent
  };
  const Case cases[] = {
      {"no web consent", [this](const Json& sent) { return fixture::web_search_command(sent, script_); },
       false, "TOOL_NETWORK_CONSENT_REQUIRED", 0},
      {"other model",
       [this](const Json& sent) {
         Json command = fixture::web_search_command(sent, script_);
         command["permission"]["claims"]["model"] = "other-model";
         return command;
       },
       true, "INVALID_INPUT", 0},
      {"capture off the recipe",
       [](const Json&) {
         return Json{{"command", "CAPTURE_PUBLIC_URL"}, {"permission", {{"id", "p"}}}};
       },
       true, "WEB_CAPTURE_RECIPE_INVALID", 1},
      // The product's capture run admits public addresses only: the loopback page is refused before
      // any browser starts.
      {"capture of a loopback page",
       [](const Json&) {
         Json command = runtime::web::testing::capture_recipe("https://127.0.0.1/");
         command["permission"] = {{"id", "p"}};
         return command;
       },
       true, "WEB_PRIVATE_ADDRESS_DENIED", 1},
  };
  std::size_t reports = 0;
  for (const Case& c : cases) {
    answer_execute(c.answer);
    Json body = analysed();
    body["user_web_consent"] = c.consent;
    const auto [ok, reply] = execute(body);
    ASSERT_FALSE(ok) << c.what;
    EXPECT_EQ(reply["code"], c.code) << c.what;
    if (c.reports > 0) {  // a failed capture tells the page it used nothing
      EXPECT_EQ(reply["body"], (Json{{"web_usage",
                                      {{"input_tokens", 0},
                                       {"output_tokens", 0},
                                       {"provider_attempts", 0},
                                       {"search_requests", 0}}}}))
          << c.what;
    }
    reports += c.reports;
    EXPECT_EQ(sent_to(service_, kCaptureCompleteRoute).size(), reports) << c.what;
  }
  EXPECT_EQ(searches(), 0u);
  const std::vector<Json> sent = sent_to(service_, kCaptureCompleteRoute);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["data"], (Json{{"status", "CAPTURE_FAILED"}}));
  EXPECT_EQ(sent.back()["permission"], (Json{{"id", "p"}}));
}

// The report of a search may ask for one page capture: the capture run gets the report's answer, and
// the CAPTURE_FAILED report carries that answer's permission. No second search follows.
TEST_F(WebExecute, ASearchReportThatAsksForACaptureRunsTheCaptureOnce) {
  answer_execute([this](const Json& sent) { return fixture::web_search_command(sent, script_); });
  service_.route(std::string(kCaptureCompleteRoute), [](const RecordedRequest& request) {
    const Json report = Json::parse(request.body);
    if (report["data"].contains("fragments")) {
      Json command = runtime::web::testing::capture_recipe("https://10.0.0.7/");
      command["permission"] = {{"id", "capture-permission"}};
      return Reply::json(200, command.dump());
    }
    return Reply::json(200, Json{{"command", "INVOKE_NATIVE_TOOL"}}.dump());
  });
  const auto [ok, reply] = execute(analysed());
  ASSERT_FALSE(ok) << reply.dump();
  EXPECT_EQ(reply["code"], "WEB_PRIVATE_ADDRESS_DENIED");
  EXPECT_EQ(searches(), 1u);
  const std::vector<Json> reports = sent_to(service_, kCaptureCompleteRoute);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["data"]["fragments"].size(), 3u);
  EXPECT_EQ(reports[1]["data"], (Json{{"status", "CAPTURE_FAILED"}}));
  EXPECT_EQ(reports[1]["permission"], (Json{{"id", "capture-permission"}}));
}

}  // namespace
}  // namespace kovra::app::testing
