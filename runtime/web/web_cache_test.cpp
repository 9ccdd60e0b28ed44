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

}  // namespace
}  // namespace kovra::runtime::web
