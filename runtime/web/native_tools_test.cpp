// The native tool registry: registration rules, the web search's arguments (decoding, validation,
// hash), the envelope of one permitted call and its one-time authorization.
#include "runtime/web/native_tools.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kovra::runtime::web {
namespace {

using core::Json;
using std::chrono::milliseconds;

// Repeats whole units, not bytes: the three-byte Thai letter below, repeated 512 times, gives 512
// characters but 1,536 bytes. An n of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Pins the definition as canonical text rather than as parsed JSON, so a change in member order or
// in the limit's schema shows up here. The 40-character prefix ends inside the second key, which
// proves that "approval" comes before a key starting with "descript".
TEST(NativeToolRegistry, DefinitionsGoOutWithMembersInKeyOrder) {
  const Json definitions = native_tool_definitions();
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(core::canonical(definitions[0]).substr(0, 40), R"({"approval":"USER_WEB_CONSENT","descript)");
  const std::string text = core::canonical(definitions[0]);
  // The definition offers a limit of 3 and nothing else, while the parser tested below also takes
  // 1 and 2. The two ranges are separate, so widening one does not widen the other.
  EXPECT_NE(text.find(R"("properties":{"limit":{"enum":[3],"maximum":3,"minimum":3,"type":"integer"})"),
            std::string::npos);
  // Key sorting applies to object members; an array keeps its own order, so "query" stays ahead of
  // "limit" here although "limit" sorts first as a key in the properties.
  EXPECT_NE(text.find(R"("required":["query","limit"])"), std::string::npos);
}

// Tries names on both sides of each length bound. The prefix alone is 6 bytes and passes, and
// without its underscore it is 5 and fails. With 58 more bytes it reaches 64 and passes, with 59
// it is 65 and fails.
TEST(NativeToolRegistry, RegistrationChecksTheNameAndRefusesASecondOfTheSameName) {
  struct Case {
    // Held as JSON rather than as a string so that a case can give a name of the wrong type, such
    // as the number 12.
    Json name;
    std::string_view expected;  // empty: registered
  };
  const Case cases[] = {
      {"Kovra_web_search", kToolAlreadyRegistered},
      {"Kovra_", ""},
      {"Kovra", kToolDefinitionInvalid},
      {"Kovra_" + repeat("x", 59), kToolDefinitionInvalid},  // 65 bytes
      {"Kovra_" + repeat("x", 58), ""},                      // 64 bytes
      {12, kToolDefinitionInvalid},
      {"Other_tool", kToolDefinitionInvalid},
  };
  for (const Case& c : cases) {
    // A fresh registry for each case holds just the built-in tool, so a name registered by one
    // case can't cause a duplicate in the next. That is why the size must be 2 after a success and
    // still 1 after a refusal.
    NativeToolRegistry registry = builtin_tool_registry();
    auto done = register_native_tool(registry, Json{{"name", c.name}}, &parse_search_arguments);
    if (c.expected.empty()) {
      EXPECT_TRUE(done) << c.name;
      EXPECT_EQ(registry.tools.size(), 2u);
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(), c.expected) << c.name;
      EXPECT_EQ(registry.tools.size(), 1u);
    }
  }
}

// Keeps two outcomes apart: whether the JSON has the right shape and types, and whether the typed
// values are allowed. A limit of 255 fits the 8-bit field and fails only validation, while 256
// can't be held and already fails decoding.
TEST(SearchArguments, DecodingAndValidationFollowTheRules) {
  const std::string thai512 = repeat("ก", 512);  // 1,536 bytes
  struct Case {
    std::string json;
    bool decodes;
    bool valid;
  };
  const Case cases[] = {
      {R"({"query":"q","limit":3})", true, true},
      {R"({"query":"q","limit":1})", true, true},
      {R"({"query":"q","limit":2})", true, true},
      {R"({"query":"q","limit":0})", true, false},
      {R"({"query":"q","limit":4})", true, false},
      {R"({"query":"q","limit":255})", true, false},
      {R"({"query":"q","limit":256})", false, false},
      {R"({"query":"q","limit":-1})", false, false},
      {R"({"query":"q","limit":3.0})", false, false},
      {R"({"query":"q"})", false, false},
      {R"({"query":"q","limit":3,"x":1})", false, false},
      {R"({"query":7,"limit":3})", false, false},
      {R"(["q",3])", true, true},
      {R"(["q"])", false, false},
      {R"(["q",3,3])", false, false},
      {"{\"query\":\"" + thai512 + "\",\"limit\":3}", true, true},
      {"{\"query\":\"" + thai512 + "ก\",\"limit\":3}", true, false},
      {R"({"query":"   ","limit":3})", true, false},
      {R"({"query":"a\tb","limit":3})", true, false},
      {R"({"query":"a\u0085b","limit":3})", true, false},
      {R"({"query":"a\u007fb","limit":3})", true, false},
      {R"({"query":"\u3000","limit":3})", true, false},
  };
  for (const Case& c : cases) {
    const Json value = Json::parse(c.json);
    auto decoded = decode_search_arguments(value);
    EXPECT_EQ(decoded.has_value(), c.decodes) << c.json;
    if (decoded) {
      EXPECT_EQ(validate_search_arguments(*decoded).has_value(), c.valid) << c.json;
    }
    auto parsed = parse_search_arguments(value);
    // The combined parser must succeed exactly when both steps do, and it reports the same code
    // whichever step refused.
    EXPECT_EQ(parsed.has_value(), c.decodes && c.valid) << c.json;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), kToolArgumentsInvalid);
    }
  }
}

// Hashes literal text instead of the encoder's output, so a change in spacing, member order or
// escaping breaks the test.
TEST(SearchArguments, HashIsOverTheCompactQueryThenLimitText) {
  const std::string a = R"({"query":"a","limit":3})";
  // Guards the literal itself: 23 bytes leave no room for white space between the members.
  ASSERT_EQ(a.size(), 23u);
  EXPECT_EQ(arguments_hash({"a", 3}), core::sha256_hex(a));
  EXPECT_EQ(arguments_hash({"say \"hi\" \\ ok", 3}),
            core::sha256_hex(R"({"query":"say \"hi\" \\ ok","limit":3})"));
  EXPECT_EQ(arguments_hash({"ไทย", 1}), core::sha256_hex("{\"query\":\"ไทย\",\"limit\":1}"));
}

// Shares one valid scope, argument set and issue time among the envelope tests. Members are
// initialized in declaration order, so the clock has to stay above the issue time that is read
// from it.
class ToolEnvelopeTest : public ::testing::Test {
 protected:
  core::ManualClock clock;
  const ToolScope scope{"project-1", "https://kovra.example", "binding-1"};
  const SearchArguments arguments{"react 19 hooks", 3};
  const core::Instant issued = clock.now();

  // Dereferences the result without checking it, so it may be called only with a lifetime that the
  // envelope check accepts, from 1 to 120,000 ms.
  ToolEnvelope envelope(milliseconds lifetime = milliseconds(60'000)) {
    return *check_tool_envelope(scope, "perm-1", arguments, issued, lifetime, true, clock.now());
  }
};

// The first case breaks two rules at once, a limit of 4 and no consent, and expects the argument
// code, which fixes the order of those checks. The longest lifetime is inclusive, but the end of a
// lifetime is not: with 5,000 ms, a call after 4,999 ms passes and one after 5,000 ms is refused.
TEST_F(ToolEnvelopeTest, EnvelopeChecksRunInOrder) {
  struct Case {
    const char* what;
    ToolScope scope;
    std::string permission;
    SearchArguments arguments;
    milliseconds lifetime;
    bool consent;
    milliseconds elapsed;
    std::string_view expected;  // empty: an envelope
  };
  const ToolScope no_binding{"project-1", "https://kovra.example", ""};
  const Case cases[] = {
      {"bad limit before consent",
       scope,
       "p",
       {"q", 4},
       milliseconds(1000),
       false,
       {},
       kToolArgumentsInvalid},
      {"no consent", scope, "p", arguments, milliseconds(1000), false, {}, kToolNetworkConsentRequired},
      {"empty binding", no_binding, "p", arguments, milliseconds(1000), true, {}, kToolEnvelopeInvalid},
      {"empty permission", scope, "", arguments, milliseconds(1000), true, {}, kToolEnvelopeInvalid},
      {"zero lifetime", scope, "p", arguments, milliseconds(0), true, {}, kToolEnvelopeInvalid},
      {"120 s", scope, "p", arguments, milliseconds(120'000), true, {}, ""},
      {"120 s + 1 ms", scope, "p", arguments, milliseconds(120'001), true, {}, kToolEnvelopeInvalid},
      {"elapsed equals lifetime", scope, "p", arguments, milliseconds(5000), true, milliseconds(5000),
       kToolEnvelopeInvalid},
      {"just inside", scope, "p", arguments, milliseconds(5000), true, milliseconds(4999), ""},
  };
  for (const Case& c : cases) {
    auto checked = check_tool_envelope(c.scope, c.permission, c.arguments, issued, c.lifetime, c.consent,
                                       issued + c.elapsed);
    if (c.expected.empty()) {
      ASSERT_TRUE(checked) << c.what;
      EXPECT_EQ(checked->arguments_hash, arguments_hash(c.arguments));
      EXPECT_EQ(checked->tool, kWebSearchTool);
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error(), c.expected) << c.what;
    }
  }
}

// One envelope, valid for 60,000 ms, is presented with one thing wrong at a time. Arguments that
// are well formed but differ from the sealed ones fail as a scope error, since they no longer
// match the envelope's hash.
TEST_F(ToolEnvelopeTest, AuthorizationRefusesMismatchesWithoutSpendingAndSpendsOnce) {
  const ToolEnvelope sealed = envelope();
  const Json json = encode_search_arguments(arguments);
  struct Case {
    const char* what;
    std::string tool;
    Json arguments;
    ToolScope scope;
    milliseconds elapsed;
    std::string_view expected;
  };
  const Case cases[] = {
      {"unknown tool", "Kovra_other", json, scope, {}, kToolNotRegistered},
      {"bad arguments", std::string(kWebSearchTool), Json{{"query", "q"}}, scope, {}, kToolArgumentsInvalid},
      {"origin one byte off",
       std::string(kWebSearchTool),
       json,
       ToolScope{"project-1", "https://kovra.examplf", "binding-1"},
       {},
       kToolScopeInvalid},
      {"other arguments",
       std::string(kWebSearchTool),
       encode_search_arguments({"react 19 hook", 3}),
       scope,
       {},
       kToolScopeInvalid},
      {"expired", std::string(kWebSearchTool), json, scope, milliseconds(60'000), kToolPermissionExpired},
  };
  // One set serves all the registries below. Had a refused case spent the permission id, the grant
  // after the loop would fail.
  const std::shared_ptr<SpentPermissions> spent = std::make_shared<SpentPermissions>();
  for (const Case& c : cases) {
    NativeToolRegistry registry = builtin_tool_registry(spent);
    auto refused = authorize_native_tool(registry, c.tool, c.arguments, c.scope, sealed, issued + c.elapsed);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.expected) << c.what;
  }
  // Nothing above was spent: the call is authorized once, then refused as spent, also by a second
  // registry of the same run.
  NativeToolRegistry first = builtin_tool_registry(spent);
  auto granted = authorize_native_tool(first, kWebSearchTool, json, scope, sealed, issued);
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, arguments);
  auto again = authorize_native_tool(first, kWebSearchTool, json, scope, sealed, issued);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kToolPermissionSpent);
  NativeToolRegistry second = builtin_tool_registry(spent);
  auto elsewhere = authorize_native_tool(second, kWebSearchTool, json, scope, sealed, issued);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), kToolPermissionSpent);
}

}  // namespace
}  // namespace kovra::runtime::web
