#include "api/redaction.hpp"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

using core::Json;

TEST(RedactSecrets, ReplacesKeysInEveryTextButNotInNamesOrOtherValues) {
  const std::string key = "kv-SECRET-123";
  Json value = Json::parse(R"({"kv-SECRET-123": [{"a": "x kv-SECRET-123 y"}, ["kv-SECRET-123kv-SECRET-123"]],
                               "n": 5, "b": true, "z": null, "p": "prov-KEY"})");
  redact_secrets(value, key, "prov-KEY");
  EXPECT_EQ(value, Json::parse(R"({"kv-SECRET-123": [{"a": "x [redacted] y"}, ["[redacted][redacted]"]],
                                   "n": 5, "b": true, "z": null, "p": "[redacted]"})"));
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
  StreamRedactor r;
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(r.push(p, key, provider));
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

class StreamRedaction : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamRedaction, HandsOnOnlyWhatCannotBeginAKey) {
  const auto& c = GetParam();
  EXPECT_EQ(run(c.pieces, c.key, c.provider), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRedaction,
    testing::Values(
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
        StreamCase{"multibyte_key_split", {"aก", "ขค b"}, "กขค", "", {"a", "[redacted] b", "<none>"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovra::api
