#include "api/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/ids.hpp"

namespace kovra::api {
namespace {

using core::Json;

TEST(RedactSecrets, ReplacesKeysInEveryTextAndNameButNotInOtherValues) {
  const std::string key = "kv-SECRET-123";
  Json value = Json::parse(R"({"kv-SECRET-123": [{"a": "x kv-SECRET-123 y"}, ["kv-SECRET-123kv-SECRET-123"]],
                               "n": 5, "b": true, "z": null, "p": "prov-KEY", "in prov-KEY": {"kv-SECRET-123": 1}})");
  redact_secrets(value, key, "prov-KEY");
  EXPECT_EQ(value, Json::parse(R"({"[redacted]": [{"a": "x [redacted] y"}, ["[redacted][redacted]"]],
                                   "n": 5, "b": true, "z": null, "p": "[redacted]", "in [redacted]": {"[redacted]": 1}})"));
}

// The base64 of `before` + key + `after`, so the key sits at every alignment of the encoding.
std::string base64_around(std::string_view before, std::string_view key, std::string_view after,
                          bool url_alphabet = false) {
  std::string text = core::base64_encode(std::string(before) + std::string(key) + std::string(after));
  if (url_alphabet) {
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
  }
  return text;
}

TEST(RedactSecrets, FindsEncodedKeysInTextsAndNames) {
  const std::string key = "kv-SECRET-123?>";  // '?' and '>' give '/' and '+' in some base64 runs
  const std::vector<std::string> spelled = {
      "kv%2DSECRET%2d123%3F%3e",                        // some bytes escaped
      "%6B%76%2D%53%45%43%52%45%54%2D%31%32%33%3F%3E",  // every byte escaped
      base64_around("", key, ""),
      base64_around("x", key, "yz"),  // the three alignments
      base64_around("xy", key, "z"),
      base64_around("xyz?", key, "?", true),
  };
  for (const auto& text : spelled) {
    Json value = {{"a", "<" + text + ">"}, {text, 1}};
    redact_secrets(value, key, "");
    const auto dumped = value.dump();
    EXPECT_NE(dumped.find("[redacted]"), std::string::npos) << text;
    EXPECT_EQ(dumped.find(text), std::string::npos) << text;
    // The renamed member keeps its value (base64 around the key leaves the neighbours' characters).
    int renamed_value = 0;
    for (const auto& [name, member] : value.items())
      if (name.find("[redacted]") != std::string::npos && member.is_number())
        renamed_value = member.get<int>();
    EXPECT_EQ(renamed_value, 1) << text;
  }
  // Escapes that spell other bytes, and the base64 of other text, are left alone.
  Json other = {{"a", "kv%2ESECRET-123?> 100% " + base64_around("", "kv-SECRET-124?>", "")}};
  const Json before = other;
  redact_secrets(other, key, "");
  EXPECT_EQ(other, before);
}

// Names that redact alike keep every member: a name without a key stays as the service sent it, and
// a renamed member whose new name is taken gets the first free numbered name.
TEST(RedactSecrets, MembersWhoseNamesRedactAlikeAreAllKept) {
  const std::string key = "kv-SECRET-123";
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;
  };
  for (
      const auto& c : std::vector<Case>{
          {"name_taken_by_the_service", R"j({"kv-SECRET-123": 1, "[redacted]": 2})j",
           R"j({"[redacted]": 2, "[redacted] (2)": 1})j"},
          {"written_and_escaped_key", R"j({"kv-SECRET-123": 1, "kv%2DSECRET-123": 2, "x": 3})j",
           R"j({"[redacted]": 2, "[redacted] (2)": 1, "x": 3})j"},
          {"numbered_name_taken_too",
           R"j({"a kv-SECRET-123": {"kv-SECRET-123": "kv-SECRET-123"}, "a [redacted]": 2, "a [redacted] (2)": 3})j",
           R"j({"a [redacted]": 2, "a [redacted] (2)": 3, "a [redacted] (3)": {"[redacted]": "[redacted]"}})j"},
      }) {
    Json value = Json::parse(c.answer);
    redact_secrets(value, key, "");
    EXPECT_EQ(value, Json::parse(c.expected)) << c.name;
  }
}

TEST(RedactSecrets, EmptyProviderKeyIsSkipped) {
  Json value = "abc";
  redact_secrets(value, "b", "");
  EXPECT_EQ(value, "a[redacted]c");
  EXPECT_EQ(replace_secret("aaa", "aa"), "[redacted]a");  // left to right, no overlaps
}

// Pushes the pieces through one redactor; returns what was handed on per push, then the finish.
std::vector<std::string> run(const std::vector<std::string>& pieces, std::string_view key,
                             std::string_view provider = "") {
  StreamRedactor r(key, provider);
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(r.push(p));
  out.push_back(r.finish().value_or("<none>"));
  return out;
}

struct StreamCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string key;
  std::string provider;
  std::vector<std::string> expected;  // one per push, then the finish
};

class StreamRedaction : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamRedaction, HandsOnOnlyWhatCannotBeginAKey) {
  const auto& c = GetParam();
  EXPECT_EQ(run(c.pieces, c.key, c.provider), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRedaction,
    ::testing::Values(
        StreamCase{"split_across_two",
                   {"hello sk-ab", "cd world"},
                   "sk-abcd",
                   "",
                   {"hello ", "[redacted] world", "<none>"}},
        StreamCase{"split_across_four",
                   {"s", "k-", "ab", "cd!"},
                   "sk-abcd",
                   "",
                   {"", "", "", "[redacted]!", "<none>"}},
        StreamCase{"false_start_released", {"mask", "ed"}, "sk-abcd", "", {"ma", "sked", "<none>"}},
        StreamCase{"ends_with_key_prefix", {"total sk"}, "sk-abcd", "", {"total ", "[redacted]"}},
        StreamCase{"whole_key_never_waits", {"x sk-abcd"}, "sk-abcd", "", {"x [redacted]", "<none>"}},
        StreamCase{"provider_key_too",
                   {"p-1", "23 and sk-abcd"},
                   "sk-abcd",
                   "p-123",
                   {"", "[redacted] and [redacted]", "<none>"}},
        // A key that begins with a multi-byte character is held back in whole characters only.
        StreamCase{"multibyte_key", {"xก", "y"}, "กข", "", {"x", "กy", "<none>"}},
        StreamCase{"multibyte_key_split", {"aก", "ขค b"}, "กขค", "", {"a", "[redacted] b", "<none>"}},
        StreamCase{"escaped_key_split",
                   {"x sk%", "2d", "ab%6", "3d!"},
                   "sk-abcd",
                   "",
                   {"x ", "", "", "[redacted]!", "<none>"}},
        // A bare "%" at the end names no key byte: ordinary text, handed on.
        StreamCase{"percent_at_end", {"done 100%"}, "sk-abcd", "", {"done 100", "%"}},
        StreamCase{"escape_start_at_end", {"sk%2"}, "sk-abcd", "", {"", "[redacted]"}},
        // The key's own base64 run is redacted; the last character, which also holds bits of what
        // follows the key, is not part of it.
        StreamCase{
            "base64_key_split",
            {"data:" + base64_around("", "kv-SECRET-123", "").substr(0, 7),
             base64_around("", "kv-SECRET-123", "").substr(7) + " end"},
            "kv-SECRET-123",
            "",
            {"data:", "[redacted]" + base64_around("", "kv-SECRET-123", "").substr(17) + " end", "<none>"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a whole stream of one piece ends up handing on: the push, then the finish.
TEST(StreamRedactorFinish, WithholdsOnlyWhatSpellsTheKey) {
  const std::string key = "kv-SECRET-123";
  const std::string run0 = base64_around("", key, "");
  const std::string run1 = base64_around("x", key, "yz").substr(2);  // starts at the key's own bits
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           // Tails that could still have grown into the base64 form, or into an escape, are text.
           {"base64_first_char", "Kovr" + run0.substr(0, 1), "Kovr" + run0.substr(0, 1)},
           {"base64_long_start", "id " + run0.substr(0, 12), "id " + run0.substr(0, 12)},
           {"base64_other_alignment", "id " + run1.substr(0, 8), "id " + run1.substr(0, 8)},
           {"percent_sign", "done 100%", "done 100%"},
           {"escape_naming_no_byte", "rate %6", "rate %6"},
           // The beginning of the key as written or escaped never leaves, even at the end.
           {"written_key_start", "see kv-SEC", "see [redacted]"},
           {"escaped_key_start", "see kv%2DSE", "see [redacted]"},
           {"base64_then_written_start", run0.substr(0, 3) + "kv", run0.substr(0, 3) + "[redacted]"},
           // A whole key at the very end, in any form, is replaced.
           {"whole_written", "end kv-SECRET-123", "end [redacted]"},
           {"whole_escaped", "end kv%2DSECRET%2D123", "end [redacted]"},
           {"whole_base64", "end " + run0, "end [redacted]" + run0.substr(run0.size() - 3)},
       }) {
    const auto out = run({c.text}, key);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0] + (out[1] == "<none>" ? "" : out[1]), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kovra::api
