/*
 * Checks the UTF-8 helpers against tables of byte strings with their expected answers, and against
 * generated text. The prefix tests place broken and multi-byte sequences around 16- and 64-byte
 * edges, then compare the fast block checks with a plain walk that goes one character at a time.
 * The remaining tests cover lossy decoding, cutting at a byte limit, counting and encoding.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <random>

namespace kovra::core {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The invalid rows sit just outside a limit: F4 allows a second byte up to 8F, so F4 90 is above
  // U+10FFFF, and ED allows up to 9F, so ED A0 is a surrogate. The NUL row passes its length,
  // since a string built from the bare literal would end at the NUL.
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

TEST(Utf8, ValidPrefixEndsAtTheFirstBadByteWhereverItFallsInABlock) {
  // ASCII is checked 16 bytes at a time: bad bytes and characters on both sides of a block edge.
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t prefix;
  };
  const auto a = [](std::size_t n) { return std::string(n, 'a'); };
  const std::string thai = "\xe0\xb8\x81";
  const std::string emoji = "\xf0\x9f\x98\x80";
  // Texts of 32 bytes or more take the vector path on x86-64 with SSSE3, shorter ones the
  // byte-wise loop, so the rows need both sizes. The expected prefix is where the broken character
  // starts, not where the fault shows: 15 letters and a cut E0 B8 give 15, though the fault shows
  // at offset 17.
  const Case cases[] = {
      {"empty", "", 0},
      {"whole blocks of ascii", a(48), 48},
      {"ascii with a short tail", a(37), 37},
      {"lone continuation right after a block", a(16) + "\x80" + a(20), 16},
      {"invalid byte last in a block", a(15) + "\xff" + a(20), 15},
      {"invalid byte first in the second block", a(32) + "\xff", 32},
      {"character across a block edge", a(15) + thai + a(20), 38},
      {"four bytes across a block edge", a(14) + emoji + a(30), 48},
      {"cut character across a block edge", a(15) + "\xe0\xb8" + a(20), 15},
      {"sequence cut off by the end", a(31) + "\xc3", 31},
      {"surrogate after a block", a(17) + "\xed\xa0\x80" + a(16), 17},
      {"overlong inside thai text", thai + thai + "\xc0\xaf" + a(16), 6},
      {"nul bytes are ascii", std::string(20, '\0'), 20},
      // Longer texts are checked 64 and 16 bytes at a time with vector lookups.
      {"thai only", [&] {
         // 120 bytes make one group of 64, three blocks of 16 and a rest of 8, so each stage of
         // the check sees multi-byte text.
         std::string t;
         for (int i = 0; i < 40; ++i) t += thai;
         return t;
       }(), 120},
      {"lead byte ends an ascii group", a(63) + "\xc3" + a(64), 63},
      {"lead byte ends the text after whole groups", a(128) + "\xe0", 128},
      {"character across a group edge", a(63) + thai + a(70), 136},
      {"lone continuation deep in the text", a(70) + thai + a(40) + "\x80" + a(9), 113},
      {"overlong after ascii groups", a(130) + "\xe0\x80\xaf" + a(40), 130},
      {"above U+10FFFF in a thai run", thai + thai + thai + "\xf4\x90\x80\x80" + a(60), 9},
      {"surrogate at the last whole block", a(45) + "\xed\xb0\x80" + a(2), 45},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_prefix_length(c.bytes), c.prefix) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.prefix == c.bytes.size()) << c.name;
  }
}

// The expected length comes from stepping with utf8_sequence_length alone, so a block check that
// skips a fault or stops too early shows as a difference.
TEST(Utf8, ValidPrefixAgreesWithTheCharacterRuleOnMixedBytes) {
  // Texts of valid characters with a few bytes overwritten, long enough for every block path.
  std::mt19937 rng(11);
  const std::string samples[] = {"a", "\n", "\xc3\xa9", "\xe0\xb8\x81", "\xed\x9f\xbf", "\xf0\x9f\x98\x80",
                                "\xf4\x8f\xbf\xbf", std::string(16, 'k')};
  const unsigned char bytes[] = {0x00, 0x41, 0x80, 0x8f, 0x90, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t size = rng() % 300;
    while (text.size() < size) text += samples[rng() % std::size(samples)];
    // Zero to two bytes are overwritten, so some texts stay wholly valid and the full length is
    // tested too. The empty check avoids a modulo by zero when the size drawn was 0.
    for (unsigned k = rng() % 3; k > 0 && !text.empty(); --k)
      text[rng() % text.size()] = static_cast<char>(bytes[rng() % std::size(bytes)]);
    std::size_t expected = 0;
    while (expected < text.size()) {
      const std::size_t length = utf8_sequence_length(text, expected);
      if (length == 0) break;
      expected += length;
    }
    ASSERT_EQ(utf8_valid_prefix_length(text), expected) << "round " << round;
  }
}

// A replacement covers the longest start of a valid sequence. F0 9F 98 is such a start and counts
// once; in ED A0 80 the A0 is already out of range after ED, so all three bytes count separately.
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
    // No case expects 99, so a count that was never written would fail.
    std::size_t n = 99;
    EXPECT_EQ(utf8_decode_lossy(c.in, &n), c.out) << c.in;
    EXPECT_EQ(n, c.replacements) << c.in;
  }
}

TEST(Utf8, PrefixStopsOnCharacterBoundary) {
  const std::string thai = "\xe0\xb8\x81\xe0\xb8\xb2";  // two 3-byte characters
  EXPECT_EQ(utf8_prefix(thai, 6), thai);
  // Offset 5 is a continuation byte, so the cut steps back to the lead byte at 3; a limit of 2
  // steps back to 0 and leaves nothing.
  EXPECT_EQ(utf8_prefix(thai, 5), thai.substr(0, 3));
  EXPECT_EQ(utf8_prefix(thai, 3), thai.substr(0, 3));
  EXPECT_EQ(utf8_prefix(thai, 2), "");
  EXPECT_EQ(utf8_char_count(thai), 2u);
  std::string out;
  // One code point for each encoded length, from one byte to four.
  for (char32_t cp : {U'A', U'\u00e9', U'\u0e01', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe0\xb8\x81\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace kovra::core
