// The web search end to end against a loopback stand-in of the provider: the client's request and
// its reading of every kind of reply, and the native search run from the service's command to at
// most three excerpts, with its refusals, its one-time permission and its audit lines.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/json.hpp"
#include "runtime/web/native_search.hpp"
#include "runtime/web/web_search_test_support.hpp"
#include "tests/fixture_service/code_web.hpp"
#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::runtime::web {
namespace {

using core::Json;
using fixture::Reply;

// The key and the query are also the texts the audit test looks for in captured standard error, so
// they must stay distinctive enough not to turn up there by chance.
constexpr std::string_view kKey = "search-key-Zq81";
constexpr std::string_view kQuery = "react 19 useEffect cleanup";
const std::string kRoute(fixture::kWebSearchProviderRoute);

class WebSearchTest : public ::testing::Test {
 protected:
  // The service must run before a test body does, because endpoint() reads its port. A failed
  // assertion here makes the framework skip the body.
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  // Clears started_ first, so a true value afterwards comes from this call and not from an earlier
  // one. The deadline is on the real steady clock, 30 seconds ahead, since the manual clock of the
  // run tests plays no part at this level.
  std::expected<SearchReply, SearchFailure> post(const core::CancellationToken& cancel = {}) {
    started_ = false;
    return post_web_search(endpoint(), kKey, kQuery, 3, started_, cancel,
                           std::chrono::steady_clock::now() + std::chrono::seconds(30));
  }
  WebSearchEndpoint endpoint() const { return WebSearchEndpointTestAccess::loopback(service_.port()); }
  // Counts only requests to the search path, so it stays at zero for a run refused before it
  // reaches the provider. The cancel test also polls it to learn that a search is under way.
  std::size_t provider_requests() const {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path == kRoute ? 1 : 0;
    return n;
  }

  fixture::FixtureService service_;
  std::atomic<bool> started_{false};
};

TEST_F(WebSearchTest, PostsTheSearchWithTheKeyAndReturnsAnyJsonReply) {
  // An object and a bare array both succeed: at this level the reply only has to be JSON. Whether
  // it holds a usable result list is judged later, by collect_search_fragments.
  for (const char* body : {R"({"search_result":[]})", "[1,2]"}) {
    service_.reply(kRoute, Reply::json(200, body));
    auto reply = post();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json, Json::parse(body));
    EXPECT_EQ(reply->http_status, 200);
    EXPECT_TRUE(started_.load());
  }
  const auto sent = service_.requests().back();
  // The body is compared as text, so the order of the keys is part of the expectation, as are the
  // count of 3 passed by post() and the engine name.
  EXPECT_EQ(sent.body,
            R"({"count":3,"search_engine":"search-prime","search_query":"react 19 useEffect cleanup"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(sent.header("content-type"), "application/json");
}

TEST_F(WebSearchTest, EveryUnusableReplyIsAFailureThatNamesItsStep) {
  struct Case {
    Reply reply;
    std::string reason;
    Json status;
  };
  // The real body is two bytes long and only the announced length is over the limit, so this case
  // is refused on what the header declares.
  Reply too_large = Reply::json(200, "{}");
  too_large.announced_length = kMaxSearchReplyBytes + 1;
  // A JSON string of exactly the limit, and one byte more.
  const std::string exact = "\"" + std::string(kMaxSearchReplyBytes - 2, 'x') + "\"";
  // Two quotes and limit - 2 letters make exactly the limit, and the space makes it limit + 1. A
  // trailing space is still valid JSON, so size is the only ground for refusal.
  Reply grows = Reply::json(200, exact + " ");  // no declared length: it grows past the limit
  grows.framing = Reply::Framing::Chunked;
  // 401, 403 and 429 have reasons of their own, while 302 and 500 share the general one. The
  // redirect is reported with its own status and not followed. The last three cases fail although
  // the provider answered 200.
  const Case cases[] = {
      {Reply::json(302, "{}").header("location", "https://elsewhere.example/"), "WEB_SEARCH_PROVIDER_HTTP",
       302},
      {Reply::json(401, "{}"), "WEB_SEARCH_PROVIDER_AUTH_FAILED", 401},
      {Reply::json(403, "{}"), "WEB_SEARCH_PROVIDER_PERMISSION_DENIED", 403},
      {Reply::json(429, "{}"), "WEB_SEARCH_PROVIDER_RATE_LIMIT", 429},
      {Reply::json(500, "{}"), "WEB_SEARCH_PROVIDER_HTTP", 500},
      {Reply::text(200, "text/html", "<html>"), "WEB_SEARCH_RESPONSE_INVALID", 200},
      {too_large, "WEB_SEARCH_RESPONSE_TOO_LARGE", 200},
      {grows, "WEB_SEARCH_RESPONSE_TOO_LARGE", 200},
  };
  for (const Case& c : cases) {
    service_.reply(kRoute, c.reply);
    auto reply = post();
    ASSERT_FALSE(reply) << c.reason;
    ASSERT_EQ(reply.error().kind, SearchFailure::Kind::kFailed);
    const core::ApiError& error = reply.error().error;
    // The code and message are the same for every case. What went wrong can be told only from the
    // reason in web_diagnostic.
    EXPECT_EQ(error.code, "WEB_SEARCH_FAILED");
    EXPECT_EQ(error.message, kWebSearchFailed);
    EXPECT_EQ(error.outcome, "response_received");
    // The provider's HTTP status is not the error's own status. It is kept apart, as
    // provider_http_status in the diagnostic.
    EXPECT_FALSE(error.status);
    EXPECT_EQ((*error.body)["web_diagnostic"]["reason"], c.reason);
    EXPECT_TRUE(core::equal((*error.body)["web_diagnostic"]["provider_http_status"], c.status)) << c.reason;
    // The request went out even though its reply was unusable, so it still counts as one search.
    EXPECT_EQ((*error.body)["web_usage"]["search_requests"], 1);
  }
  // Exactly the limit is read whole.
  service_.reply(kRoute, Reply::json(200, exact));
  EXPECT_TRUE(post());
}

TEST_F(WebSearchTest, FailureRecordsAndTheAddressRule) {
  // The last argument decides the outcome: false gives not_sent with no search counted, true gives
  // response_received, even for the timeout below. The tool refusal and the missing key keep their
  // own code, while the timeout is folded into WEB_SEARCH_FAILED.
  const core::ApiError tool = web_search_failure("TOOL_ARGUMENTS_INVALID", std::nullopt, false);
  EXPECT_EQ(tool.code, "TOOL_ARGUMENTS_INVALID");
  EXPECT_EQ(tool.outcome, "not_sent");
  EXPECT_EQ(
      core::canonical(*tool.body),
      R"({"automatic_retry":false,"error":{"code":"TOOL_ARGUMENTS_INVALID"},)"
      R"("web_diagnostic":{"phase":"SEARCH","provider_http_status":null,"reason":"TOOL_ARGUMENTS_INVALID"},)"
      R"("web_usage":{"input_tokens":0,"output_tokens":0,"provider_attempts":0,"search_requests":0}})");
  const core::ApiError timeout = web_search_failure("WEB_SEARCH_TIMEOUT", std::nullopt, true);
  EXPECT_EQ(timeout.code, "WEB_SEARCH_FAILED");
  EXPECT_EQ(timeout.outcome, "response_received");
  EXPECT_EQ(web_search_failure("WEB_SEARCH_KEY_MISSING", std::nullopt, false).code, "WEB_SEARCH_KEY_MISSING");

  const WebSearchEndpoint provider = WebSearchEndpoint::provider();
  const IpAddress open = *parse_ip_address("93.184.216.34");
  const IpAddress inside = *parse_ip_address("10.0.0.7");
  // Every resolved address has to be public: one private address beside a public one refuses the
  // whole set, and so does an empty set.
  EXPECT_TRUE(check_resolved_addresses({open}, provider));
  EXPECT_FALSE(check_resolved_addresses({open, inside}, provider));
  EXPECT_FALSE(check_resolved_addresses({}, provider));
  // The product's endpoint never admits the loopback fixture.
  EXPECT_FALSE(check_resolved_addresses({*parse_ip_address("127.0.0.1")}, provider));
}

// ---------------------------------------------------------------------------------------------
// The run

// The service's command for the run's project, binding and raw intent, its permission valid for
// `lifetime_ms` by the service's clock.
Json command(std::int64_t lifetime_ms = 60'000) {
  // These three values must equal the ones run() passes in NativeSearchRun, or the command is
  // refused as belonging to another project or turn.
  const Json body = {
      {"project_id", "project-1"},
      {"confirmed_intent", {{"execution_binding", "binding-1"}, {"raw_intent_hash", "sha256:raw"}}}};
  fixture::CodeWebScript script;
  script.query = kQuery;
  Json built = fixture::web_search_command(body, script);
  // A reference into the built command, so the line below changes the permission in place. Expiry
  // is derived from the issue time: the default gives issued_at_ms + 60,000, and a lifetime above
  // 120,000 is refused.
  Json& claims = built["permission"]["claims"];
  claims["expires_at_ms"] = claims["issued_at_ms"].get<std::int64_t>() + lifetime_ms;
  return built;
}

class NativeSearchRunTest : public WebSearchTest {
 protected:
  // Takes the current instant as the moment the command arrived, so the permission has its full
  // lifetime left. A test that needs an older command has to fill in NativeSearchRun itself. Runs
  // within one test share the clock, the cancel token and the spent permissions.
  std::expected<Json, core::ApiError> run(const Json& cmd, bool consent = true, std::string_view key = kKey) {
    const NativeSearchRun search{.command = cmd,
                                 .project_id = "project-1",
                                 .origin = "https://kovra.example",
                                 .execution_binding = "binding-1",
                                 .raw_intent_hash = "sha256:raw",
                                 .issued = clock_.now(),
                                 .search_key = key,
                                 .cancel = cancel_,
                                 .network_consent = consent,
                                 .spent = spent_,
                                 .endpoint = endpoint(),
                                 .clock = clock_};
    return run_native_web_search(search);
  }
  // The run with standard error captured: its audit lines.
  std::vector<Json> audited(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    // The framework allows one capture of standard error at a time, so the body must not call
    // audited() again. It hands its result out through a captured variable.
    body();
    std::vector<Json> lines;
    std::string text = ::testing::internal::GetCapturedStderr();
    // Takes only text that ends in a newline; an unfinished last line is dropped. Lines that are
    // not JSON objects with a stage are passed over, so other output on standard error does not
    // upset the line counts.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = core::parse_json(std::string_view(text).substr(start, end - start));
      if (line && line->is_object() && line->contains("stage")) lines.push_back(*line);
    }
    // Keeps the whole raw text, including the lines passed over above, so that the search for
    // leaked text covers everything written.
    captured_ = text;
    return lines;
  }

  // Stands still until a test advances it, which lets retrieval times be compared exactly and
  // lifetimes be tested to the millisecond.
  core::ManualClock clock_;
  core::CancellationToken cancel_;
  // Remembers used permissions from one run to the next within a test. Putting a new registry here
  // lets the same permission id be used again.
  std::shared_ptr<SpentPermissions> spent_ = std::make_shared<SpentPermissions>();
  std::string captured_;
};

TEST_F(NativeSearchRunTest, OnePermittedSearchGivesThreeExcerptsOnceAndAuditsNoText) {
  fixture::CodeWebRounds({}).install(service_);  // the provider's five results
  // Starts as an error because a default-constructed expected holds a value, which would pass the
  // success check even if the lambda never assigned it.
  std::expected<Json, core::ApiError> result = std::unexpected(core::cancelled_error());
  const std::vector<Json> lines = audited([&] { result = run(command()); });
  ASSERT_TRUE(result) << result.error().code;
  ASSERT_EQ((*result)["fragments"].size(), 3u);
  EXPECT_EQ((*result)["fragments"][0]["id"], "W1");
  EXPECT_EQ((*result)["fragments"][2]["url"], "https://react.dev/reference/3");
  EXPECT_EQ((*result)["fragments"][0]["kind"], "SEARCH_EXCERPT");
  EXPECT_EQ((*result)["fragments"][0]["retrieved_at_ms"], clock_.unix_ms());
  EXPECT_EQ((*result)["usage"], Json::parse(R"({"input_tokens":0,"output_tokens":0,"provider_attempts":0,)"
                                            R"("search_requests":1,"search_tool_calls":1})"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      Json::parse(
          R"({"action":"Search","stage":"NATIVE_TOOL_AUDIT","status":"START","tool":"Kovra_web_search"})"));
  EXPECT_EQ(lines[1]["status"], "COMPLETE");
  // The reply held five results but only three were checked: the filter stops at the third
  // accepted one, so the other two appear under no rule.
  EXPECT_EQ(
      lines[2]["results"],
      Json::parse(R"({"accepted":3,"checked":3,"duplicate":0,"empty_content":0,)"
                  R"("https_required":0,"invalid_url":0,"missing_link":0,"private_url":0,"received":5})"));
  for (std::string_view secret :
       {kKey, kQuery, std::string_view("react.dev"), std::string_view("cleanup runs")})
    EXPECT_EQ(captured_.find(secret), std::string::npos) << secret;

  // The same permission again, through another registry of the run: refused before any search.
  const std::vector<Json> again_lines = audited([&] { result = run(command()); });
  // command() gives the same permission id again and run() passes the same registry, which is why
  // the second run is refused. Its audit has the refusal alone, with no START line.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "TOOL_PERMISSION_SPENT");
  EXPECT_EQ(result.error().message, kNativeToolRefused);
  ASSERT_EQ(again_lines.size(), 1u);
  EXPECT_EQ(again_lines[0]["reason"], "TOOL_PERMISSION_SPENT");
  EXPECT_EQ(provider_requests(), 1u);
}

TEST_F(NativeSearchRunTest, CommandsAndPermissionsThatDoNotHoldAreRefusedBeforeAnySearch) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string_view code;
    bool consent = true;
  };
  // Each case breaks one thing in a command that otherwise holds. Version 1.0 is a floating value,
  // so its type matters and not just its number. The changed query differs only in the case of its
  // last letter, so the comparison is exact.
  const Case cases[] = {
      {"schema 1.0", [](Json& c) { c["permission"]["claims"]["schema_version"] = 1.0; },
       kToolEnvelopeInvalid},
      {"other project", [](Json& c) { c["permission"]["claims"]["project_id"] = "project-2"; },
       kToolEnvelopeInvalid},
      {"retry allowed", [](Json& c) { c["automatic_retry"] = true; }, kToolEnvelopeInvalid},
      {"no signature", [](Json& c) { c["permission"]["signature"] = ""; }, kToolEnvelopeInvalid},
      {"call id differs", [](Json& c) { c["tool_call"]["id"] = "perm-2"; }, kToolEnvelopeInvalid},
      {"expires at issue",
       [](Json& c) {
         // A lifetime of zero is refused, just as one of 120,001 ms is, one past the longest
         // allowed.
         c["permission"]["claims"]["expires_at_ms"] = c["permission"]["claims"]["issued_at_ms"];
       },
       kToolEnvelopeInvalid},
      {"120001 ms", [](Json& c) { c = command(120'001); }, kToolEnvelopeInvalid},
      {"arguments",
       [](Json& c) {
         // Leaves out the limit, so the arguments have the wrong shape. The next case has the
         // right shape but a limit that the permission does not cover, hence the different code.
         c["tool_call"]["arguments"] = {{"query", kQuery}};
       },
       kToolArgumentsInvalid},
      {"limit 2", [](Json& c) { c["tool_call"]["arguments"]["limit"] = 2; }, kToolScopeInvalid},
      {"query differs",
       [](Json& c) { c["permission"]["claims"]["request"]["query"] = "react 19 useEffect cleanuP"; },
       kToolScopeInvalid},
      {"no consent", [](Json&) {}, kToolNetworkConsentRequired, false},
  };
  for (const Case& c : cases) {
    Json cmd = command();
    c.change(cmd);
    std::expected<Json, core::ApiError> result;
    const std::vector<Json> lines = audited([&] { result = run(cmd, c.consent); });
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what;
    EXPECT_EQ(result.error().outcome, "not_sent");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0]["action"], "Deny");
  }
  EXPECT_EQ(provider_requests(), 0u);
}

TEST_F(NativeSearchRunTest, ThePermissionLifetimeCountsFromTheLocalInstant) {
  fixture::CodeWebRounds({}).install(service_);
  const Json longest = command(120'000);
  // Taken before the clock moves, so the late run sees a command that is 120,000 ms old with a
  // lifetime of 120,000 ms. Nothing is left, and reaching the end exactly already counts as
  // expired.
  const core::Instant issued = clock_.now();
  clock_.advance(std::chrono::milliseconds(120'000));
  const NativeSearchRun late{.command = longest,
                             .project_id = "project-1",
                             .origin = "https://kovra.example",
                             .execution_binding = "binding-1",
                             .raw_intent_hash = "sha256:raw",
                             .issued = issued,
                             .search_key = kKey,
                             .cancel = cancel_,
                             .network_consent = true,
                             .spent = spent_,
                             .endpoint = endpoint(),
                             .clock = clock_};
  std::expected<Json, core::ApiError> result;
  audited([&] { result = run_native_web_search(late); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kToolEnvelopeInvalid);
  // 120,000 ms is the longest lifetime a fresh permission may have.
  audited([&] { result = run(longest); });
  // The same command succeeds when its arrival is taken as now, so the service's own timestamps do
  // not age it. It also shows that the late refusal did not use up the permission.
  EXPECT_TRUE(result);
}

TEST_F(NativeSearchRunTest, SearchFailuresCarryTheirDiagnosticAndTheRunsTags) {
  // No key: START, then FAILED, and nothing sent.
  std::expected<Json, core::ApiError> result;
  // The missing key is found only after the permission has been accepted, so START is written
  // first, unlike in the refusals of the previous tests.
  std::vector<Json> lines = audited([&] { result = run(command(), true, ""); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "WEB_SEARCH_KEY_MISSING");
  EXPECT_EQ(result.error().outcome, "not_sent");
  EXPECT_EQ((*result.error().body)["request_id"], "perm-1");
  EXPECT_EQ((*result.error().body)["web_diagnostic"]["native_tool"], "Kovra_web_search");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      Json::parse(
          R"({"action":"Deny","stage":"NATIVE_TOOL_AUDIT","status":"FAILED","tool":"Kovra_web_search"})"));
  EXPECT_EQ(provider_requests(), 0u);

  // An empty result list: the reply was read, so the failure says so, with the counters.
  service_.reply(kRoute, Reply::json(200, R"({"search_result":[]})"));
  Json fresh = command();
  // Both ids must change together, because a call id that differs from the permission's is
  // refused. A new id is needed since perm-1 was already presented to this registry.
  fresh["permission"]["claims"]["id"] = fresh["tool_call"]["id"] = "perm-2";
  lines = audited([&] { result = run(fresh); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "WEB_SEARCH_FAILED");
  EXPECT_EQ(result.error().outcome, "response_received");
  const Json& body = *result.error().body;
  EXPECT_EQ(body["web_diagnostic"]["reason"], "WEB_SEARCH_EMPTY_RESULTS");
  EXPECT_EQ(body["web_diagnostic"]["provider_http_status"], 200);
  EXPECT_EQ(body["web_diagnostic"]["results"]["received"], 0);
  EXPECT_EQ(body["web_diagnostic"]["native_tool"], "Kovra_web_search");
  EXPECT_EQ(body["request_id"], "perm-2");
  ASSERT_EQ(lines.size(), 4u);  // START, COMPLETE, the result filter, the refusal
  EXPECT_EQ(lines[3]["reason"], "WEB_SEARCH_EMPTY_RESULTS");
}

TEST_F(NativeSearchRunTest, ACancelDuringTheSearchEndsItAtOnceAndCountsTheRequest) {
  Reply hung;
  hung.hang_before_head = true;
  service_.reply(kRoute, hung);
  // Waits until the provider has recorded the request, so that the cancel falls during the search
  // and not before it. That is why one search is counted below.
  std::thread canceller([this] {
    while (provider_requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel_.cancel();
  });
  std::expected<Json, core::ApiError> result;
  audited([&] { result = run(command()); });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "CANCELLED");
  EXPECT_EQ((*result.error().body)["web_usage"]["search_requests"], 1);
  EXPECT_EQ((*result.error().body)["automatic_retry"], false);

  // Cancelled before the search: the shared error unchanged, no audit line. (A new run: the
  // permission above was spent.)
  spent_ = std::make_shared<SpentPermissions>();
  // The token is still cancelled from the first half, so this run stops before it writes START.
  // Its error has no body, as there is no usage to report.
  const std::vector<Json> lines = audited([&] { result = run(command()); });
  EXPECT_EQ(result.error().code, "CANCELLED");
  EXPECT_FALSE(result.error().body);
  EXPECT_TRUE(lines.empty());
}

TEST(SearchResultFilter, EachResultIsCountedUnderTheFirstRuleItBreaks) {
  core::ManualClock clock;
  const std::string long_title(250, 't');
  // In order: plain http, private address, blank content, no link, accepted, duplicate, accepted.
  // The third and fifth share a link, yet the fifth is accepted, so a rejected result does not
  // reserve its link. The sixth is a duplicate although its host is written with a capital.
  const Json reply = {
      {"search_result", Json::array({{{"link", "http://plain.example/a"}, {"content", "c"}},
                                     {{"link", "https://10.0.0.1/a"}, {"content", "c"}},
                                     {{"link", "https://a.example/x"}, {"content", "  "}},
                                     {{"content", "c"}},
                                     {{"link", "https://a.example/x"},
                                      {"content", "first"},
                                      {"title", long_title},
                                      {"publish_date", 20260101}},
                                     {{"link", "https://A.example/x"}, {"content", "again"}},
                                     {{"link", "https://b.example/"}, {"content", "second"}}})}};
  ::testing::internal::CaptureStderr();
  auto result = collect_search_fragments(reply, clock);
  const std::string audit = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  // Two accepted and five rejected under one rule each make the seven checked. With fewer than
  // three accepted, the filter goes through the whole list.
  EXPECT_NE(
      audit.find(R"({"results":{"accepted":2,"checked":7,"duplicate":1,"empty_content":1,"https_required":1,)"
                 R"("invalid_url":0,"missing_link":1,"private_url":1,"received":7},)"
                 R"("stage":"NATIVE_SEARCH_RESULT_AUDIT","tool":"Kovra_web_search"})"),
      std::string::npos)
      << audit;
  const Json& fragments = (*result)["fragments"];
  ASSERT_EQ(fragments.size(), 2u);
  // The 250-letter title is cut to 200. The numeric publish_date becomes null, and a missing title
  // becomes an empty label.
  EXPECT_EQ(fragments[0]["label"], std::string(200, 't'));
  EXPECT_TRUE(fragments[0]["published_at"].is_null());
  EXPECT_EQ(fragments[1]["id"], "W2");
  EXPECT_EQ(fragments[1]["label"], "");

  ::testing::internal::CaptureStderr();
  // A list whose results are all rejected has a different code from an empty list, and its
  // counters tell which rule rejected them.
  auto none = collect_search_fragments(Json{{"search_result", Json::array({{{"content", "c"}}})}}, clock);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "WEB_NO_USABLE_SEARCH_RESULTS");
  EXPECT_EQ((*none.error().body)["web_diagnostic"]["results"]["missing_link"], 1);
}

}  // namespace
}  // namespace kovra::runtime::web
