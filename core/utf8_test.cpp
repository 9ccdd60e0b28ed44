#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace kovra::core {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "abc", true},
      {"thai", "\xe0\xb8\x81\xe0\xb8\xb2\xe0\xb8\xa3", true},
      {"emoji", "\xf0\x9f\x98\x80", true},
      {"max scalar", "\xf4\x8f\xbf\xbf", true},
      {"above max", "\xf4\x90\x80\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"truncated", "\xe0\xb8", false},
      {"lone continuation", "\x80", false},
      {"nul is valid", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Utf8, LossyDecodeCountsMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
    std::size_t replacements;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ok", "ok", 0},
      {"a\xffz", "a" + r + "z", 1},
      {"\xe0\xb8", r, 1},                  // truncated sequence: one replacement
      {"\xe0\xb8x", r + "x", 1},
      {"\xc0\xaf", r + r, 2},              // overlong: each byte on its own
      {"\xed\xa0\x80", r + r + r, 3},      // surrogate
      {"\xf0\x9f\x98", r, 1},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 0},
  };
  for (const auto& c : cases) {
    std::size_t n = 99;
    EXPECT_EQ(utf8_decode_lossy(c.in, &n), c.out) << c.in;
    EXPECT_EQ(n, c.replacements) << c.in;
  }
}

TEST(Utf8, PrefixStopsOnCharacterBoundary) {
  const std::string thai = "\xe0\xb8\x81\xe0\xb8\xb2";  // two 3-byte characters
  EXPECT_EQ(utf8_prefix(thai, 6), thai);
  EXPECT_EQ(utf8_prefix(thai, 5), thai.substr(0, 3));
  EXPECT_EQ(utf8_prefix(thai, 3), thai.substr(0, 3));
  EXPECT_EQ(utf8_prefix(thai, 2), "");
  EXPECT_EQ(utf8_char_count(thai), 2u);
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u0e01', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe0\xb8\x81\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kovra::core
