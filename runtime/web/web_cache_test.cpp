// The web state kept between the requests of a turn: drafts handed to the page by id, the cached
// evidence listed for a scope, and a scope dropped whole.
#include "runtime/web/web_cache.hpp"

#include <gtest/gtest.h>

#include "runtime/web/native_tools.hpp"

namespace kovra::runtime::web {
namespace {

using core::Json;

// Walks one cache through a draft, a listing, an expiry and a scope drop. The two scopes differ
// only in the project id, so a comparison that ignored that text would fail here.
TEST(WebCache, DraftsListingsAndForgettingKeepToTheirScope) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  const WebScope other{"https://kovra.example", "chatgpt", "project-b"};

  // The draft nests its request under claims.request. Storing it must remove the whole draft from
  // the reply and leave only the new id and that inner request, so the page never gets the rest.
  Json reply =
      Json::parse(R"({"status":"CONFIRMED","web_draft":{"claims":{"request":{"action":"SEARCH"}}}})");
  store_web_draft(cache, scope, reply, clock.now());
  EXPECT_FALSE(reply.contains("web_draft"));
  EXPECT_EQ(reply["web_request"], (Json{{"action", "SEARCH"}}));
  ASSERT_TRUE(cache.drafts.contains(reply["desktop_web_request_id"].get<std::string>()));
  // A reply without "web_draft" has to come back unchanged: no id and no null "web_request" may be
  // added to it.
  Json plain = Json{{"status", "CONFIRMED"}};
  store_web_draft(cache, scope, plain, clock.now());
  EXPECT_EQ(plain, (Json{{"status", "CONFIRMED"}}));

  // c1 and c3 belong to the asking scope and c2 does not. c3 has no receipt, so it is listed as
  // null rather than skipped, and the map's key order puts c1 before c3.
  cache.cached["c1"] = WebRecord{scope, clock.now(), Json{{"receipt", {{"id", "c1"}}}}};
  cache.cached["c2"] = WebRecord{other, clock.now(), Json{{"receipt", {{"id", "c2"}}}}};
  cache.cached["c3"] = WebRecord{scope, clock.now(), Json::object()};
  EXPECT_EQ(list_web_cache(cache, scope, clock.now()),
            (std::vector<Json>{Json{{"id", "c1"}}, Json(nullptr)}));
  // At exactly 7,200 s the records already count as old; the limit itself is outside the permitted
  // age.
  clock.advance(std::chrono::seconds(7'200));
  EXPECT_TRUE(list_web_cache(cache, scope, clock.now()).empty());

  // This record belongs to the other scope, so it must outlive the drop, while the draft stored at
  // the start must go. The size check would catch a drop that emptied the maps whole.
  cache.evidence_records["e"] = WebRecord{other, clock.now(), Json::object()};
  forget_web_scope(cache, scope);
  EXPECT_TRUE(cache.drafts.empty());
  EXPECT_EQ(cache.evidence_records.size(), 1u);
}

TEST(NativeTools, TheWebSearchIsTheOneDefinition) {
  const Json definitions = native_tool_definitions();
  // The size is asserted, not just expected, because the lines below index element 0 of a const
  // array, which is undefined when the array is empty.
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
  // Age counts in whole seconds: 119,999 ms is 119 s and is handed out, 120,000 ms is 120 s and is
  // refused. The last case has age 0, so only its project id can cause the refusal.
  const Case cases[] = {
      {scope, std::chrono::milliseconds(119'999), nullptr},
      {scope, std::chrono::milliseconds(120'000), "WEB_EVIDENCE_SCOPE_INVALID"},
      {WebScope{"https://kovra.example", "chatgpt", "project-b"}, std::chrono::milliseconds(0),
       "WEB_EVIDENCE_SCOPE_INVALID"},
  };
  for (const Case& c : cases) {
    // The age is added to the entry time instead of advancing the clock, so every case starts from
    // the same instant and none inherits the age of the one before.
    const core::Instant entered = clock.now();
    // The record is put back for each case, since a take removes it even when it is refused.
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
    // This second take uses the right scope and age 0, so only the record's absence can produce
    // the expired code. It shows that a wrong scope or a late request uses the evidence up too.
    EXPECT_EQ(take_web_evidence(cache, "e1", scope, entered).error().code, "WEB_EVIDENCE_EXPIRED");
  }
}

TEST(WebCache, DraftIsTakenOnceWithinItsScopeAndAge) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  struct Case {
    WebScope asked;
    std::chrono::milliseconds age;
    const char* code;  // nullptr: handed out
  };
  // The limit works as for supplied evidence but at 600 s: 599,999 ms is 599 whole seconds and
  // passes, 600,000 ms does not. The last case differs in the profile, the scope text that the
  // evidence test leaves alone.
  const Case cases[] = {
      {scope, std::chrono::milliseconds(599'999), nullptr},
      {scope, std::chrono::milliseconds(600'000), "WEB_DRAFT_SCOPE_INVALID"},
      {WebScope{"https://kovra.example", "glm", "project-a"}, std::chrono::milliseconds(0),
       "WEB_DRAFT_SCOPE_INVALID"},
  };
  for (const Case& c : cases) {
    Json reply = {{"web_draft", {{"claims", {{"request", {{"action", "SEARCH"}}}}}}}};
    store_web_draft(cache, scope, reply, clock.now());
    // The id is made by the store call, so it has to be read from the reply; a test cannot know it
    // beforehand.
    const std::string id = reply["desktop_web_request_id"];
    auto taken = take_web_draft(cache, id, c.asked, clock.now() + c.age);
    if (c.code == nullptr) {
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ((*taken)["claims"]["request"]["action"], "SEARCH");
    } else {
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().code, c.code);
    }
    EXPECT_EQ(take_web_draft(cache, id, scope, clock.now()).error().code, "WEB_DRAFT_EXPIRED");
  }
  // The draft is a text here, so there is no claims.request to look up. The store must still
  // succeed and put null in "web_request".
  Json no_claims = {{"web_draft", "opaque"}};
  store_web_draft(cache, scope, no_claims, clock.now());
  EXPECT_TRUE(no_claims["web_request"].is_null());
}

// The service's receipt and selection for a capture of two fragments, over one project.
Json receipt(const std::string& id, const std::string& project = "project-a") {
  // The policy has to match web_cache_policy() exactly, including the number types: ttl_ms is the
  // integer 7,200 x 1,000 = 7200000. Changing the cache limits means changing this receipt as
  // well.
  return {{"claims",
           {{"id", id},
            {"authority", "SERVER_WEB_EVIDENCE"},
            {"project_id", project},
            {"cache_policy", {{"max_records", 4}, {"ttl_ms", 7200000}, {"eviction", "OLDEST_FETCHED"}}}}}};
}
// Each fragment serves a different path: "overview" has an address with capitals and an explicit
// port, to show that it is kept as written; "screenshot" has a plain http address; the third has
// the number 1 as its id, which the text "1" must not match; "no-url" has no address at all.
Json capture_data() {
  return {
      {"fragments",
       {{{"id", "overview"}, {"label", "Home"}, {"kind", "DOM_REGION"}, {"url", "https://Example.COM:443/a"}},
        {{"id", "screenshot"},
         {"label", "Rendered viewport 1280 x 900"},
         {"kind", "SCREENSHOT"},
         {"url", "http://example.com/"}},
        {{"id", 1}, {"label", "numbered"}, {"kind", "DOM_REGION"}, {"url", "https://example.com/"}},
        {{"id", "no-url"}, {"label", "x"}, {"kind", "DOM_REGION"}}}},
      {"usage",
       {{"input_tokens", 3}, {"output_tokens", 1}, {"provider_attempts", 1}, {"search_requests", 0}}}};
}
// The project goes into both the receipt and the selection, because both are checked against the
// scope. Tests that need a mismatch overwrite one of them afterwards.
Json cache_command(const std::string& id, Json selected, const std::string& project = "project-a") {
  return {
      {"command", "CACHE_LOCAL_WEB_EVIDENCE"},
      {"receipt", receipt(id, project)},
      {"selection", {{"claims", {{"project_id", project}, {"selected_fragments", std::move(selected)}}}}}};
}

// Follows one capture through its whole life: cached and supplied under a new id, taken once, then
// selected again from the cache by its receipt id.
TEST(WebCache, NewEvidenceIsCheckedCachedAndSuppliedWithItsSources) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  auto reply = supply_web_evidence(cache, scope, cache_command("c1", {"overview", "overview"}),
                                   capture_data(), clock.now());
  ASSERT_TRUE(reply.has_value()) << reply.error().code;
  // Comparing canonical text pins the exact set of members as well as their values. The title
  // comes from the fragment's label, the reference_id from the receipt's id, and the address keeps
  // its capitals and port.
  EXPECT_EQ(
      core::canonical((*reply)["web_sources"][0]),
      R"({"fragment_id":"overview","kind":"DOM_REGION","reference_id":"c1","title":"Home","url":"https://Example.COM:443/a"})");
  EXPECT_EQ((*reply)["web_sources"].size(), 2u);  // a repeated id gives the same source twice
  EXPECT_EQ((*reply)["web_usage"], capture_data()["usage"]);
  EXPECT_EQ((*reply)["cache_location"], "USER_MACHINE");
  EXPECT_EQ((*reply)["automatic_retry"], false);
  // The cache keeps the whole capture, not just the selected fragments, so that a later command
  // can choose others from it.
  EXPECT_EQ(cache.cached.at("c1").payload["data"], capture_data());
  auto supplied =
      take_web_evidence(cache, (*reply)["desktop_web_evidence_id"].get<std::string>(), scope, clock.now());
  ASSERT_TRUE(supplied.has_value());
  // The supplied copy holds only the selection. "overview" was chosen twice, so it appears twice,
  // matching the two sources in the reply.
  EXPECT_EQ((*supplied)["data"]["fragments"].size(), 2u);

  // Served again from the cache: the cached record decides the data, usage counts are zero.
  const Json again = {{"command", "SUPPLY_SELECTED_LOCAL_WEB_EVIDENCE"},
                      {"evidence_id", "c1"},
                      {"fragment_ids", {"overview"}},
                      {"permission", {{"claims", {{"project_id", "project-a"}}}}}};
  clock.advance(std::chrono::seconds(10));
  auto reused = supply_web_evidence(cache, scope, again, std::nullopt, clock.now());
  ASSERT_TRUE(reused.has_value()) << reused.error().code;
  EXPECT_EQ(
      (*reused)["web_usage"],
      (Json{{"input_tokens", 0}, {"output_tokens", 0}, {"provider_attempts", 0}, {"search_requests", 0}}));
  // The command still names project-a in its permission, but the request comes from project-b, and
  // the refusal expected is that of the cached record's own scope.
  const WebScope other{"https://kovra.example", "chatgpt", "project-b"};
  EXPECT_EQ(supply_web_evidence(cache, other, again, std::nullopt, clock.now()).error().code,
            "WEB_CACHE_SCOPE_INVALID");
  Json unknown = again;
  unknown["evidence_id"] = "nope";
  EXPECT_EQ(supply_web_evidence(cache, scope, unknown, std::nullopt, clock.now()).error().code,
            "WEB_CACHE_EXPIRED");
}

TEST(WebCache, RefusedEvidenceLeavesTheCacheAsItWas) {
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  // The command is taken by value, so each case edits its own copy and "good" stays intact. The
  // pointer names the single member to replace.
  auto with = [](Json command, const std::string& pointer, Json value) {
    command[Json::json_pointer(pointer)] = std::move(value);
    return command;
  };
  const Json good = cache_command("c9", {"overview"});
  // As JSON numbers 7200000.0 and 7200000 compare equal, so a plain comparison would let this
  // pass. The refusal shows that the policy check also looks at the number's type.
  Json float_ttl = good;
  float_ttl["receipt"]["claims"]["cache_policy"]["ttl_ms"] = 7200000.0;
  Json extra_policy = good;
  extra_policy["receipt"]["claims"]["cache_policy"]["extra"] = 1;
  // Most cases change one member of a good command, so the code can be traced to that member. The
  // text "1" must not find the fragment with the number 1, and ["overview","absent"] fails as a
  // whole although its first id exists.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"command", "OTHER"}}, "WEB_SERVER_COMMAND_INVALID"},
      {Json{{"command", 5}}, "WEB_SERVER_COMMAND_INVALID"},
      {Json{{"command", "SUPPLY_SELECTED_LOCAL_WEB_EVIDENCE"}, {"evidence_id", 7}}, "WEB_CACHE_ID_INVALID"},
      {with(good, "/receipt/claims/id", 3), "WEB_RECEIPT_INVALID"},
      {with(good, "/receipt/claims/authority", "SERVER_WEB_EVIDENCE "), "WEB_RECEIPT_INVALID"},
      {with(good, "/receipt/claims/project_id", "project-b"), "WEB_RECEIPT_INVALID"},
      {with(good, "/selection/claims/project_id", "project-b"), "WEB_RECEIPT_INVALID"},
      {float_ttl, "WEB_RECEIPT_INVALID"},
      {extra_policy, "WEB_RECEIPT_INVALID"},
      {with(good, "/selection/claims/selected_fragments", "overview"), "WEB_SELECTION_INVALID"},
      {with(good, "/selection/claims/selected_fragments", Json::array({"1"})), "WEB_FRAGMENT_MISSING"},
      {with(good, "/selection/claims/selected_fragments", Json::array({"overview", "absent"})),
       "WEB_FRAGMENT_MISSING"},
  };
  for (const auto& [command, code] : cases) {
    SCOPED_TRACE(code + " " + command.dump());
    // A fresh cache for each case makes the emptiness checks below speak for that case alone.
    core::ManualClock clock;
    WebCache cache;
    auto reply = supply_web_evidence(cache, scope, command, capture_data(), clock.now());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, code);
    EXPECT_EQ(reply.error().outcome, "not_sent");
    EXPECT_TRUE(cache.cached.empty());
    EXPECT_TRUE(cache.evidence_records.empty());
  }
  core::ManualClock clock;
  WebCache cache;
  // The command is good here and the local result is at fault: its "fragments" is a text, not an
  // array.
  EXPECT_EQ(supply_web_evidence(cache, scope, good, Json{{"fragments", "none"}}, clock.now()).error().code,
            "WEB_FRAGMENTS_INVALID");
  // Without local evidence the command's own "evidence" is used; an empty selection is accepted.
  const Json own = {
      {"command", "CACHE_LOCAL_WEB_EVIDENCE"},
      {"evidence",
       {{"receipt", receipt("c10")},
        {"selection", {{"claims", {{"project_id", "project-a"}, {"selected_fragments", Json::array()}}}}},
        {"data", capture_data()}}}};
  auto reply = supply_web_evidence(cache, scope, own, std::nullopt, clock.now());
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE((*reply)["web_sources"].empty());
  EXPECT_TRUE(cache.cached.contains("c10"));
}

TEST(WebCache, FifthRecordEvictsTheOldestAndAKnownIdKeepsItsRecord) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  // The records enter one second apart, so their ages differ and the oldest is c1 without a tie.
  for (const char* id : {"c1", "c2", "c3", "c4"}) {
    ASSERT_TRUE(
        supply_web_evidence(cache, scope, cache_command(id, Json::array()), capture_data(), clock.now()));
    clock.advance(std::chrono::seconds(1));
  }
  const core::Instant first_entered = cache.cached.at("c2").entered_at;
  // The same id arrives with different data, an empty fragment list. The stored record must keep
  // its first data and entry time; renewing the time would change which record is evicted next.
  ASSERT_TRUE(supply_web_evidence(cache, scope, cache_command("c2", Json::array()),
                                  Json{{"fragments", Json::array()}}, clock.now()));
  EXPECT_EQ(cache.cached.size(), 4u);
  EXPECT_EQ(cache.cached.at("c2").entered_at, first_entered);
  EXPECT_EQ(cache.cached.at("c2").payload["data"], capture_data());
  // With four records held, a fifth id forces one out. c1 entered first, so it goes and the count
  // stays within 4.
  ASSERT_TRUE(
      supply_web_evidence(cache, scope, cache_command("c5", Json::array()), capture_data(), clock.now()));
  EXPECT_FALSE(cache.cached.contains("c1"));
  EXPECT_TRUE(cache.cached.contains("c5"));
  EXPECT_EQ(find_cached_web_evidence(cache, "c5", scope, clock.now())->at("claims").at("id"), "c5");
}

TEST(WebCache, FragmentAddressIsFoundInScopeAndCheckedAgain) {
  core::ManualClock clock;
  WebCache cache;
  const WebScope scope{"https://kovra.example", "chatgpt", "project-a"};
  // The record is placed directly, with "receipt" and "data" side by side as supply_web_evidence
  // stores them, so the lookup is tested without the checks made on entry.
  cache.cached["c1"] =
      WebRecord{scope, clock.now(), Json{{"receipt", receipt("c1")}, {"data", capture_data()}}};
  struct Case {
    std::string reference;
    std::string fragment;
    WebScope scope;
    std::chrono::seconds age;
    std::string result;  // the address, or the error code
  };
  const WebScope other_profile{"https://kovra.example", "glm", "project-a"};
  // 7,199 s is the last age served and 7,200 s the first refused. The http address is turned down
  // at lookup even though it is already in the cache, so being stored does not exempt an address
  // from the URL rule.
  const std::vector<Case> cases = {
      {"c1", "overview", scope, std::chrono::seconds(7'199), "https://Example.COM:443/a"},  // as stored
      {"c1", "overview", scope, std::chrono::seconds(7'200), "WEB_CACHE_SCOPE_INVALID"},
      {"c1", "overview", other_profile, std::chrono::seconds(0), "WEB_CACHE_SCOPE_INVALID"},
      {"c2", "overview", scope, std::chrono::seconds(0), "WEB_CACHE_EXPIRED"},
      {"c1", "1", scope, std::chrono::seconds(0), "WEB_FRAGMENT_MISSING"},
      {"c1", "screenshot", scope, std::chrono::seconds(0), "WEB_PUBLIC_HTTPS_REQUIRED"},
      {"c1", "no-url", scope, std::chrono::seconds(0), "WEB_URL_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment + " " + c.result);
    // All cases share one record and add their age to an unmoved clock, so a lookup that removed
    // or renewed the record would upset the cases after it.
    auto url = find_web_fragment_url(cache, c.reference, c.fragment, c.scope, clock.now() + c.age);
    EXPECT_EQ(url ? *url : url.error().code, c.result);
  }
  EXPECT_TRUE(cache.cached.contains("c1"));  // a lookup neither sweeps nor renews
}

}  // namespace
}  // namespace kovra::runtime::web
