/*
 * Holds the JSON parser, the two writers and strict equality to exact results. A table of input
 * and expected text runs through parsing and canonical writing, then through both once more to
 * show that the output is stable. A second table feeds refused texts to the sorted and the ordered
 * parser and expects the same error kind from both. The remaining tests cover accepted edge cases,
 * number kinds in comparison, member order and strings that are not valid UTF-8.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace kovra::core {
namespace {

struct Golden {
  // Becomes the suffix of the generated test's name, so it must be unique in the list and use only
  // letters, digits and underscores.
  const char* name;
  std::string input;     // JSON text as received
  std::string expected;  // its canonical text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Golden's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Golden& g, std::ostream* os) { *os << g.name; }

class CanonicalGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(CanonicalGolden, WritesExactText) {
  const auto& g = GetParam();
  auto parsed = parse_json(g.input);
  // Must be the fatal form, since the next lines dereference the result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().detail;
  EXPECT_EQ(canonical(*parsed), g.expected);
  // The canonical text reads back to an equal value and is a fixed point.
  auto again = parse_json(canonical(*parsed));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(equal(*again, *parsed));
  EXPECT_EQ(canonical(*again), g.expected);
}

std::string all_controls_input() {
  std::string s = "\"";
  for (int c = 0; c < 0x20; ++c) {
    // Six characters and the terminating NUL need seven bytes.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", c);  // upper-case in, lower-case out
    s += buf;
  }
  // Adds an escaped quote and backslash, then a bare slash and U+007F, which the writer must leave
  // unescaped.
  return s + "\\\"\\\\/\x7f\"";
}

// An integer has no negative zero, so -0 comes out as 0, while the exponent makes 1e20 a float,
// written 1e+20. The two 64-bit limits each fit only one of the unsigned and signed types, so both
// must survive without passing through a double.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CanonicalGolden,
    ::testing::Values(
        Golden{
            "nested_non_ascii_keys_by_bytes",
            R"({ "z": 1, "é": {"b": [1, 2, {"y": null, "x": true}], "a": "ü"}, "Z": false, "ก": 0, "a": [] })",
            // bytes: "Z"(5a) < "a"(61) < "z"(7a) < "é"(c3 a9) < "ก"(e0 b8 81)
            R"({"Z":false,"a":[],"z":1,"é":{"a":"ü","b":[1,2,{"x":true,"y":null}]},"ก":0})"},
        Golden{
            "every_control_character", all_controls_input(),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\\\"\\\\/\x7f\""},
        Golden{"integer_one", "1", "1"}, Golden{"negative_zero_integer", "-0", "0"},
        Golden{"float_one", "1.0", "1.0"}, Golden{"float_exponent", "1e20", "1e+20"},
        Golden{"float_tenth", "0.1", "0.1"},
        Golden{"u64_max", "18446744073709551615", "18446744073709551615"},
        Golden{"i64_min", "-9223372036854775808", "-9223372036854775808"},
        Golden{"three_byte_utf8_raw", R"("\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 €")",
               "\"\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5 \xe2\x82\xac\""},
        Golden{"surrogate_pair_to_four_bytes", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        Golden{"white_space_removed", " [ 1 , { \"a\" : \"b c\" } ] ", R"([1,{"a":"b c"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, RefusesWhatStrictReadingForbids) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, so that the cases with a NUL keep the bytes from it
    // onwards.
    std::string text;
    ParseOptions options;
    ParseErrorKind kind;
  };
  ParseOptions bom_refused;
  bom_refused.refuse_bom = true;
  ParseOptions shallow;
  // One less than the four nested arrays of the "too deep" case.
  shallow.max_depth = 3;
  // In "duplicate nested" the second outer b follows a closed object with its own b, so names must
  // be tracked separately for each open object.
  const Case cases[] = {
      {"duplicate member", R"({"a":1,"a":1})", {}, ParseErrorKind::DuplicateMember},
      {"duplicate nested", R"({"a":{"b":1,"c":{"b":2},"b":3}})", {}, ParseErrorKind::DuplicateMember},
      {"bom refused", "\xEF\xBB\xBF{}", bom_refused, ParseErrorKind::ByteOrderMark},
      {"too deep", "[[[[1]]]]", shallow, ParseErrorKind::TooDeep},
      {"trailing text", "{} x", {}, ParseErrorKind::Syntax},
      {"invalid utf-8 in string", "\"\xC3\x28\"", {}, ParseErrorKind::Syntax},
      {"lone surrogate escape", R"("\ud800")", {}, ParseErrorKind::Syntax},
      {"comment", "{/*c*/}", {}, ParseErrorKind::Syntax},
      {"empty", "", {}, ParseErrorKind::Syntax},
      {"number past a double", R"({"a":1e400})", {}, ParseErrorKind::Syntax},
      {"negative number past a double", "-1e309", {}, ParseErrorKind::Syntax},
      {"NUL after the value", std::string("{\"a\":1}\0junk", 12), {}, ParseErrorKind::Syntax},
      {"NUL right after the value", std::string("{}\0", 3), {}, ParseErrorKind::Syntax},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", {}, ParseErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto result = parse_json(c.text, c.options);
    // An accepted text ends the whole test here, as there is no error to read; a wrong kind below
    // only records a failure and the loop goes on.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    auto ordered = parse_ordered_json(c.text, c.options);
    ASSERT_FALSE(ordered.has_value()) << c.name;
    EXPECT_EQ(ordered.error().kind, c.kind) << c.name;
  }
}

TEST(JsonParse, AcceptsBomWhenAllowedAndSameNamesInSiblingObjects) {
  auto with_bom = parse_json("\xEF\xBB\xBF{\"a\":1}");
  ASSERT_TRUE(with_bom.has_value());
  EXPECT_EQ(canonical(*with_bom), R"({"a":1})");
  auto siblings = parse_json(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(siblings.has_value());
  ParseOptions exact;
  // The limit is inclusive: three nested arrays pass at a depth of 3.
  exact.max_depth = 3;
  EXPECT_TRUE(parse_json("[[[1]]]", exact).has_value());
}

TEST(JsonEqual, NumbersOfDifferentKindsDiffer) {
  // For valid text only, as the result is dereferenced unchecked.
  auto j = [](const char* t) { return *parse_json(t); };
  EXPECT_FALSE(equal(j("1"), j("1.0")));
  EXPECT_FALSE(equal(j(R"({"a":[1]})"), j(R"({"a":[1.0]})")));
  EXPECT_TRUE(equal(j("1"), Json(std::int64_t{1})));  // unsigned 1 from text vs signed 1
  // Both values have the same 64 bits, so a comparison that merely cast one to the other's type
  // would call them equal.
  EXPECT_FALSE(equal(Json(std::int64_t{-1}), Json(std::uint64_t{18446744073709551615ull})));
  EXPECT_TRUE(equal(j(R"({"b":2,"a":1})"), j(R"({"a":1,"b":2})")));
  // A member that is null is not the same as an absent one.
  EXPECT_FALSE(equal(j(R"({"a":1})"), j(R"({"a":1,"b":null})")));
  EXPECT_FALSE(equal(j("[1,2]"), j("[2,1]")));
  EXPECT_FALSE(equal(j("\"1\""), j("1")));
}

TEST(JsonCompact, OrderedRecordsKeepDeclaredOrder) {
  OrderedJson record = OrderedJson::object();
  record["path"] = "src/a.py";
  record["content_hash"] = "sha256:x";
  record["bytes"] = 3;
  EXPECT_EQ(compact(record), R"({"path":"src/a.py","content_hash":"sha256:x","bytes":3})");
  EXPECT_EQ(canonical(to_sorted(record)), R"({"bytes":3,"content_hash":"sha256:x","path":"src/a.py"})");
  // The ordered parser must keep the order of the text, just as assembly member by member does.
  auto ordered = parse_ordered_json(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(compact(*ordered), R"({"b":1,"a":2})");
}

TEST(JsonCompact, InvalidUtf8InAStringNeverReachesTheText) {
  // Built directly, because the parser refuses such text. The literal is split because b is a hex
  // digit and would otherwise be read as part of the \xFF escape.
  Json value = std::string(
      "a\xFF"
      "b");
  // The stray byte FF is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and its neighbours
  // stay.
  EXPECT_EQ(canonical(value),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace kovra::core
