// The coding-environment receipt against the request it answers, the workspace hash of the request's
// files, the freshness of an execution binding and the Node manifest predicate.
#include "app/chat/sources/environment_receipt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

using core::Json;

const std::string kHashA = "sha256:" + std::string(64, 'a');
const std::string kHashB = "sha256:" + std::string(64, 'b');

// The receipt check compares the intent's binding as a plain value and never parses it, so
// "v2.1.x" serves here although check_execution_binding would refuse it.
Json request_with(Json files) {
  return Json{{"project_id", "project-1"},
              {"session_id", "session-1"},
              {"client_request_id", "req-1"},
              {"confirmed_intent", {{"execution_binding", "v2.1.x"}, {"raw_intent_hash", "sha256:r"}}},
              {"current_files", std::move(files)}};
}

// The paths stand in reverse byte order, so the workspace hash comes out right only if they are
// sorted.
Json two_files() {
  return Json::array({Json{{"path", "src/b.ts"}, {"content_hash", kHashB}},
                      Json{{"path", "package.json"}, {"content_hash", kHashA}}});
}

// Builds a ticket that matches the request, with times exactly 300000 ms apart, the longest span
// accepted. The workspace hash comes from the function under test, so the WorkspaceHash tests pin
// its value, not this helper. The dereference needs a request with a valid inventory, and
// session_id goes through value() because a const Json must not be indexed by a missing key.
Json ticket_for(const Json& request, std::string_view purpose) {
  return Json{{"schema_version", 1},
              {"authority", "SERVER_CODING_ENVIRONMENT"},
              {"purpose", purpose},
              {"binding", "signed"},
              {"issued_at_ms", 1'000},
              {"expires_at_ms", 301'000},
              {"scope",
               {{"project_id", request["project_id"]},
                {"session_id", request.value("session_id", Json(nullptr))},
                {"client_request_id", request["client_request_id"]},
                {"execution_binding", request["confirmed_intent"]["execution_binding"]},
                {"raw_intent_hash", request["confirmed_intent"]["raw_intent_hash"]},
                {"workspace_hash", *check_environment_current_files(request)}}}};
}

Json inspect_reply(const Json& request) {
  return Json{{"schema_version", 1},
              {"authority", "SERVER_CODING_ENVIRONMENT"},
              {"command", "INSPECT"},
              {"provider_attempts", 0},
              {"ticket", ticket_for(request, "READ_ENVIRONMENT_METADATA")}};
}

// Here the ticket lies one level down, in environment_context, and carries the purpose that goes
// with USE_FACTS.
Json facts_reply(const Json& request) {
  return Json{{"schema_version", 1},
              {"authority", "SERVER_CODING_ENVIRONMENT"},
              {"command", "USE_FACTS"},
              {"provider_attempts", 0},
              {"environment_context", {{"ticket", ticket_for(request, "CODING_ENVIRONMENT_FACTS")}}}};
}

TEST(WorkspaceHash, IgnoresOrderPrefixAndEarlierDuplicates) {
  // The hashed text is written out by hand: pairs sorted by path, no spaces, hashes without their
  // prefix, as in [["package.json","aa..."],["src/b.ts","bb..."]] with 64 letters to a hash.
  const std::string expected = core::sha256_label(R"([["package.json",")" + std::string(64, 'a') +
                                                  R"("],["src/b.ts",")" + std::string(64, 'b') + R"("]])");
  EXPECT_EQ(*check_environment_current_files(request_with(two_files())), expected);

  // The same files in the other order, one hash bare and src/b.ts listed twice; its c hash must
  // give way to the later b hash.
  Json reordered =
      Json::array({Json{{"path", "package.json"}, {"content_hash", std::string(64, 'a')}},
                   Json{{"path", "src/b.ts"}, {"content_hash", "sha256:" + std::string(64, 'c')}},
                   Json{{"path", "src/b.ts"}, {"content_hash", kHashB}}});
  EXPECT_EQ(*check_environment_current_files(request_with(reordered)), expected);

  EXPECT_EQ(*check_environment_current_files(request_with(Json::array())),
            core::sha256_label("EMPTY_PROJECT"));
  // A hash text shorter than the prefix, or without it, is used as it is.
  EXPECT_EQ(*check_environment_current_files(
                request_with(Json::array({Json{{"path", "a"}, {"content_hash", "sha"}}}))),
            core::sha256_label(R"([["a","sha"]])"));
}

TEST(WorkspaceHash, RefusesAnIncompleteInventory) {
  const std::pair<Json, std::string_view> cases[] = {
      {Json{{"project_id", "p"}}, kEnvironmentInventoryMissing},
      {request_with(Json::object()), kEnvironmentInventoryMissing},
      {request_with(Json::array({Json{{"content_hash", kHashA}}})), kEnvironmentPathMissing},
      {request_with(Json::array({Json{{"path", 3}, {"content_hash", kHashA}}})), kEnvironmentPathMissing},
      {request_with(Json::array({Json{{"path", "a"}}})), kEnvironmentHashMissing},
  };
  for (const auto& [request, message] : cases) {
    auto got = check_environment_current_files(request);
    // ASSERT leaves the test here, since reading error() from an expected that holds a value is
    // undefined.
    ASSERT_FALSE(got.has_value()) << request.dump();
    EXPECT_EQ(got.error().code, "INVALID_INPUT");
    EXPECT_EQ(got.error().message, message);
    EXPECT_EQ(got.error().outcome, "not_sent");
  }
}

// Each case builds a matching reply for its command, applies one change and names the message due.
// A fault in the reply's own members gives the unsupported text, a fault in the ticket the
// differing-receipt text.
TEST(EnvironmentReceipt, AcceptsOnlyTheRecordOfThisRequest) {
  const Json request = request_with(two_files());
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    std::string_view command;
    Change change;
    std::string_view message;  // empty: accepted
  };
  // The time cases walk the edges of a window issued at 1000: 301000 is the last accepted expiry,
  // 301001 is one too long, and 1000 and 999 are not later than the issue time.
  const Case cases[] = {
      {"inspect as sent", kEnvironmentInspect, [](Json&) {}, ""},
      {"facts as sent", kEnvironmentUseFacts, [](Json&) {}, ""},
      {"times 1000..301000", kEnvironmentInspect, [](Json& r) { r["ticket"]["expires_at_ms"] = 301'000; },
       ""},
      {"times 1000..301001", kEnvironmentInspect, [](Json& r) { r["ticket"]["expires_at_ms"] = 301'001; },
       kEnvironmentReceiptDiffers},
      {"equal times", kEnvironmentInspect, [](Json& r) { r["ticket"]["expires_at_ms"] = 1'000; },
       kEnvironmentReceiptDiffers},
      {"expires first", kEnvironmentInspect, [](Json& r) { r["ticket"]["expires_at_ms"] = 999; },
       kEnvironmentReceiptDiffers},
      {"negative issue time", kEnvironmentInspect, [](Json& r) { r["ticket"]["issued_at_ms"] = -1; },
       kEnvironmentReceiptDiffers},
      {"provider called", kEnvironmentInspect, [](Json& r) { r["provider_attempts"] = 1; },
       kEnvironmentResponseUnsupported},
      {"attempts as fraction", kEnvironmentInspect, [](Json& r) { r["provider_attempts"] = 0.0; },
       kEnvironmentResponseUnsupported},
      {"schema as text", kEnvironmentInspect, [](Json& r) { r["schema_version"] = "1"; },
       kEnvironmentResponseUnsupported},
      {"other command", kEnvironmentInspect, [](Json& r) { r["command"] = "USE_FACTS"; },
       kEnvironmentResponseUnsupported},
      {"facts ticket at the top", kEnvironmentUseFacts,
       [](Json& r) {
         // The moved ticket is itself intact, but USE_FACTS looks only in environment_context,
         // which is absent after the erase, so the ticket reads as null. The copy has to come
         // before the erase.
         r["ticket"] = r["environment_context"]["ticket"];
         r.erase("environment_context");
       },
       kEnvironmentReceiptDiffers},
      {"wrong purpose", kEnvironmentInspect,
       [](Json& r) { r["ticket"]["purpose"] = "CODING_ENVIRONMENT_FACTS"; }, kEnvironmentReceiptDiffers},
      {"empty binding", kEnvironmentInspect, [](Json& r) { r["ticket"]["binding"] = ""; },
       kEnvironmentReceiptDiffers},
      {"other session", kEnvironmentInspect, [](Json& r) { r["ticket"]["scope"]["session_id"] = "s-2"; },
       kEnvironmentReceiptDiffers},
      {"other intent hash", kEnvironmentInspect,
       [](Json& r) { r["ticket"]["scope"]["raw_intent_hash"] = nullptr; }, kEnvironmentReceiptDiffers},
      {"other workspace", kEnvironmentInspect,
       [](Json& r) { r["ticket"]["scope"]["workspace_hash"] = core::sha256_label("EMPTY_PROJECT"); },
       kEnvironmentReceiptDiffers},
  };
  for (const Case& c : cases) {
    Json reply = c.command == kEnvironmentInspect ? inspect_reply(request) : facts_reply(request);
    c.change(reply);
    auto got = check_environment_receipt(request, reply, c.command);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message, c.message) << c.name;
      EXPECT_EQ(got.error().outcome, "not_sent");
    }
  }
}

TEST(EnvironmentReceipt, MissingOnBothSidesIsEqualAndInventoryErrorsPassThrough) {
  Json request = request_with(two_files());
  request.erase("session_id");
  Json reply = inspect_reply(request);
  // The helper wrote null for the missing session, so this erase makes the member absent on both
  // sides; both then read as null and compare equal.
  reply["ticket"]["scope"].erase("session_id");
  EXPECT_TRUE(check_environment_receipt(request, reply, kEnvironmentInspect).has_value());

  // The reply's scope still matches this request, so the check gets as far as the inventory and
  // returns its error rather than the differing-receipt text.
  Json broken = request;
  broken["current_files"].push_back(Json{{"path", "x"}});
  EXPECT_EQ(check_environment_receipt(broken, reply, kEnvironmentInspect).error().message,
            kEnvironmentHashMissing);
}

TEST(ExecutionBinding, HoldsWithinItsSpanSinceThePermission) {
  const std::string hex(64, 'F');
  const std::uint64_t c = 1'700'000'000;
  auto intent = [&](std::string binding) {
    // The extra 999 ms are dropped by the division to seconds, so the spans below count from c.
    return Json{{"execution_binding", std::move(binding)}, {"confirmed_at", c * 1000 + 999}};
  };
  // Empty digits stand for the valid hex text; a case passes version or digits only to vary that
  // part.
  auto binding = [&](std::uint64_t e, std::string_view version = "v2", std::string_view digits = "") {
    return std::string(version) + "." + std::to_string(e) + "." + std::string(digits.empty() ? hex : digits);
  };
  core::ManualClock clock;
  const core::Instant granted = clock.now();
  // At this instant a span of 300 still holds, as 299 is below 300, while a span of 299 has run
  // out. A refused case with expiry c + 300 must therefore fail for its form and not for its age.
  clock.advance(std::chrono::milliseconds(299'999));  // 299 whole seconds

  struct Case {
    const char* name;
    Json intent;
    bool expected;
  };
  // The expiry of twenty nines exceeds the largest 64-bit value, 18446744073709551615, so the
  // parser refuses it instead of letting it wrap into a smaller number.
  const Case cases[] = {
      {"e = c + 300", intent(binding(c + 300)), true},
      {"leading plus", intent("v2.+" + std::to_string(c + 300) + "." + hex), true},
      {"lower-case hex", intent(binding(c + 300, "v2", std::string(64, 'a'))), true},
      {"e = c + 301", intent(binding(c + 301)), false},
      {"e = c", intent(binding(c)), false},
      {"e = c + 299 after 299 s", intent(binding(c + 299)), false},
      {"V2", intent(binding(c + 300, "V2")), false},
      {"63 hex", intent(binding(c + 300, "v2", std::string(63, 'a'))), false},
      {"65 hex", intent(binding(c + 300, "v2", std::string(65, 'a'))), false},
      {"not hex", intent(binding(c + 300, "v2", std::string(63, 'a') + "g")), false},
      {"fourth part", intent(binding(c + 300) + ".x"), false},
      {"expiry past u64", intent("v2.99999999999999999999." + hex), false},
      {"not a text", Json{{"execution_binding", 1}, {"confirmed_at", c * 1000}}, false},
      {"confirmed_at fraction", Json{{"execution_binding", binding(c + 300)}, {"confirmed_at", 1.5}}, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(check_execution_binding(k.intent, false, granted, clock), k.expected) << k.name;
  }
  clock.advance(std::chrono::milliseconds(1));  // 300 whole seconds
  // One more millisecond completes the last second of the span, and 300 is not below 300.
  EXPECT_FALSE(check_execution_binding(intent(binding(c + 300)), false, granted, clock));
  EXPECT_FALSE(check_execution_binding(intent(binding(c + 300)), false, std::nullopt, clock));
  // Fixture mode answers before the intent or the permission is looked at, so even null passes.
  EXPECT_TRUE(check_execution_binding(Json(nullptr), true, std::nullopt, clock));
}

TEST(NodeManifest, OnlyAPackageJsonComponent) {
  // An entry that does not match comes first, so a hit shows that the search goes on past it.
  auto files = [](std::string path) {
    return Json::array({Json{{"path", "a.ts"}}, Json{{"path", std::move(path)}}});
  };
  EXPECT_TRUE(has_node_manifest(files("package.json")));
  EXPECT_TRUE(has_node_manifest(files("web/package.json")));
  EXPECT_FALSE(has_node_manifest(files("mypackage.json")));
  // Only a forward slash separates components; a backslash counts as part of the name.
  EXPECT_FALSE(has_node_manifest(files("web\\package.json")));
  EXPECT_FALSE(has_node_manifest(Json::array({Json{{"path", 1}}})));
  EXPECT_FALSE(has_node_manifest(Json::object()));
}

}  // namespace
}  // namespace kovra::app
