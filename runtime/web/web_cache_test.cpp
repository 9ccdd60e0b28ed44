// The web state kept between the requests of a turn: drafts handed to the page by id, the cached
// evidence listed for a scope, and a scope dropped whole.
#include "runtime/web/web_cache.hpp"

#include <gtest/gtest.h>

#include "runtime/web/native_tools.hpp"

namespace kovra::runtime::web {
namespace {

using core::Json;

TEST(WebCache, DraftsListingsAndForgettingKeepToTheirScope) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  const WebScope other{"https://kovra.example", "chatgpt", "project-b"};

  Json reply =
      Json::parse(R"({"status":"CONFIRMED","web_draft":{"claims":{"request":{"action":"SEARCH"}}}})");
  store_web_draft(cache, scope, reply, clock.now());
  EXPECT_FALSE(reply.contains("web_draft"));
  EXPECT_EQ(reply["web_request"], (Json{{"action", "SEARCH"}}));
  ASSERT_TRUE(cache.drafts.contains(reply["desktop_web_request_id"].get<std::string>()));
  Json plain = Json{{"status", "CONFIRMED"}};
  store_web_draft(cache, scope, plain, clock.now());
  EXPECT_EQ(plain, (Json{{"status", "CONFIRMED"}}));

  cache.cached["c1"] = WebRecord{scope, clock.now(), Json{{"receipt", {{"id", "c1"}}}}};
  cache.cached["c2"] = WebRecord{other, clock.now(), Json{{"receipt", {{"id", "c2"}}}}};
  cache.cached["c3"] = WebRecord{scope, clock.now(), Json::object()};
  EXPECT_EQ(list_web_cache(cache, scope, clock.now()),
            (std::vector<Json>{Json{{"id", "c1"}}, Json(nullptr)}));
  clock.advance(std::chrono::seconds(7'200));
  EXPECT_TRUE(list_web_cache(cache, scope, clock.now()).empty());

  cache.evidence_records["e"] = WebRecord{other, clock.now(), Json::object()};
  forget_web_scope(cache, scope);
  EXPECT_TRUE(cache.drafts.empty());
  EXPECT_EQ(cache.evidence_records.size(), 1u);
}

TEST(NativeTools, TheWebSearchIsTheOneDefinition) {
  const Json definitions = native_tool_definitions();
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(definitions[0]["name"], "Kovra_web_search");
  EXPECT_EQ(definitions[0]["input_schema"]["required"], Json::parse(R"(["query","limit"])"));
  EXPECT_EQ(definitions[0]["approval"], "USER_WEB_CONSENT");
}

// Supplied evidence is handed out once, only to its own scope and while younger than 120 whole
// seconds; a refused record is gone as well.
TEST(WebCache, SuppliedEvidenceIsTakenOnceWithinItsScopeAndAge) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  const Json payload = {{"receipt", {{"id", "r"}}}};
  struct Case {
    WebScope asked;
    std::chrono::milliseconds age;
    const char* code;  // nullptr: handed out
  };
  const Case cases[] = {
      {scope, std::chrono::milliseconds(119'999), nullptr},
      {scope, std::chrono::milliseconds(120'000), "WEB_EVIDENCE_SCOPE_INVALID"},
      {WebScope{"https://kovra.example", "chatgpt", "project-b"}, std::chrono::milliseconds(0),
       "WEB_EVIDENCE_SCOPE_INVALID"},
  };
  for (const Case& c : cases) {
    const core::Instant entered = clock.now();
    cache.evidence_records["e1"] = WebRecord{scope, entered, payload};
    auto taken = take_web_evidence(cache, "e1", c.asked, entered + c.age);
    if (c.code == nullptr) {
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(*taken, payload);
    } else {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().code, c.code);
      EXPECT_EQ(taken.error().message, kWebEvidenceStale);
    }
    EXPECT_FALSE(cache.evidence_records.contains("e1"));
    EXPECT_EQ(take_web_evidence(cache, "e1", scope, entered).error().code, "WEB_EVIDENCE_EXPIRED");
  }
}

}  // namespace
}  // namespace kovra::runtime::web
