/*
 * Runs decode_call over a table of argument texts and compares each outcome with the expected
 * refusal text, then probes the edges of the size bound and of the call id range. The expected
 * texts come from the same functions decode_call uses, so rewording a message does not break the
 * table.
 */
#include "platform/shell/bridge_message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra::platform::shell {
namespace {

// The object is the first level, so only depth - 1 arrays follow: nested(3) gives {"a":[[0]]}.
std::string nested(int depth) {
  std::string text = "{\"a\":";
  for (int i = 1; i < depth; ++i) text += "[";
  text += "0";
  for (int i = 1; i < depth; ++i) text += "]";
  return text + "}";
}

struct Case {
  const char* name;
  std::string args_text;
  std::string refusal;  // empty: the call is decoded
};

// What JSON.stringify writes for the page's arguments, and the one answer each call gets.
TEST(BridgeMessage, EveryCallIsDecodedOrRefusedWithItsReason) {
  const std::string command = "save_project_file";
  // The raw string literals hand the backslashes on as written. In the case of two high surrogates
  // the second does pair with the low one, yet the first is still alone.
  const Case cases[] = {
      {"plain text", R"({"content":"สวัสดี"})", ""},
      {"a surrogate pair", R"({"content":"\ud83d\ude00"})", ""},
      {"an escaped backslash before u", R"({"content":"\\ud800"})", ""},
      {"a lone high surrogate", R"({"content":"a\ud800b"})", lone_surrogate_text(command)},
      {"a lone high surrogate at the end", R"({"content":"\uDBFF"})", lone_surrogate_text(command)},
      {"a lone low surrogate", R"({"content":"\udc00"})", lone_surrogate_text(command)},
      {"two high surrogates", R"({"content":"\ud800\ud800\udc00"})", lone_surrogate_text(command)},
      {"nested 256 deep", nested(256), ""},
      {"nested 257 deep", nested(257), too_deep_text(command)},
      {"not JSON", "{\"content\":", unreadable_args_text(command)},
      {"not an object", "[1,2]", args_not_object_text(command)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = decode_call(RawCall{41, command, c.args_text});
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when the variant
      // does hold a RefusedCall.
      ASSERT_TRUE(std::holds_alternative<DecodedCall>(decided)) << std::get<RefusedCall>(decided).text;
      EXPECT_EQ(std::get<DecodedCall>(decided).id, 41u);
      EXPECT_TRUE(std::get<DecodedCall>(decided).args.is_object());
    } else {
      ASSERT_TRUE(std::holds_alternative<RefusedCall>(decided));
      EXPECT_EQ(std::get<RefusedCall>(decided).id, 41u);
      EXPECT_EQ(std::get<RefusedCall>(decided).text, c.refusal);
    }
  }
}

TEST(BridgeMessage, ArgumentsOverTheBoundAreRefusedBeforeTheyAreRead) {
  // The framing takes 8 bytes, six before the filler and two after, so 92 letters make exactly
  // 100.
  const std::string at_bound = "{\"t\":\"" + std::string(100 - 8, 'x') + "\"}";
  ASSERT_EQ(at_bound.size(), 100u);
  EXPECT_TRUE(std::holds_alternative<DecodedCall>(decode_call(RawCall{1, "c", at_bound}, 100)));
  // A trailing space leaves the JSON valid, so size is the only ground for refusal.
  auto over = decode_call(RawCall{1, "c", at_bound + " "}, 100);
  ASSERT_TRUE(std::holds_alternative<RefusedCall>(over));
  EXPECT_EQ(std::get<RefusedCall>(over).text, too_large_text("c", 100));
  EXPECT_NE(too_large_text("c").find("16 MiB"), std::string::npos);
}

TEST(BridgeMessage, OnlyWholeSafeNumbersAreCallIds) {
  EXPECT_TRUE(valid_call_id(1));
  EXPECT_TRUE(valid_call_id(9007199254740991.0));
  // 9007199254740992 is 2^53, the first whole number past the accepted range.
  const double bad_ids[] = {
      0.0, -1.0, 1.5, 9007199254740992.0, std::nan(""), std::numeric_limits<double>::infinity()};
  for (double bad : bad_ids) {
    EXPECT_FALSE(valid_call_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace kovra::platform::shell
