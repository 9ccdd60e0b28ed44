#include "platform/shell/entry_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace kovra::platform::shell {
namespace {

// The entry as the page puts it together: the pieces of each long string, each read as a string on
// its own and joined, in place of the placeholders; one U+0000 taken from a string that had two.
core::Json put_together(const EntryParts& parts, std::size_t max_bytes) {
  std::vector<std::string> strings;
  for (const std::string& text : parts.strings) {
    std::string joined;
    for (std::string_view piece : cut_pieces(text, max_bytes)) {
      EXPECT_LE(piece.size(), max_bytes);
      joined += core::Json::parse("\"" + std::string(piece) + "\"").get<std::string>();
    }
    strings.push_back(joined);
  }
  core::Json value = core::Json::parse(parts.skeleton);
  const auto fill = [&](auto& self, core::Json& item) -> void {
    if (item.is_string()) {
      const std::string text = item.get<std::string>();
      if (text.empty() || text[0] != '\0') return;
      item = text.size() > 1 && text[1] == '\0' ? text.substr(1) : strings.at(std::stoul(text.substr(1)));
    } else if (item.is_structured()) {
      for (auto& child : item) self(self, child);
    }
  };
  fill(fill, value);
  return value;
}

// Entries taken apart with long strings of 8 bytes or more and pieces of 16 bytes at most: which
// strings go ahead, and the entry the page puts together is the entry sent, key for key.
TEST(EntryParts, LongStringsGoAheadAndTheEntryComesTogetherUnchanged) {
  struct Case {
    const char* name;
    core::Json entry;
    std::vector<std::string> strings;  // JSON text of the strings that go ahead
  };
  const std::string nul_first = std::string("\0", 1) + "7";
  const Case cases[] = {
      {"nothing long", core::Json::array({0, 5, true, "short"}), {}},
      {"a long answer", core::Json::array({0, 5, true, {{"answer", "abcdefghijklmnopqrstuvwxyz"}}}),
       {"abcdefghijklmnopqrstuvwxyz"}},
      {"escapes kept whole",
       core::Json::array({0, 1, false, {{"body", "line\none\n\"quoted\"\\ \x01 tab\t end"}}}),
       {"line\\none\\n\\\"quoted\\\"\\\\ \\u0001 tab\\t end"}},
      {"Thai and emoji never split",
       core::Json::array({1, 2, {{"text", "สวัสดีครับ 👋🏽 ส่งข้อความ 😀😀😀"}}}),
       {"สวัสดีครับ 👋🏽 ส่งข้อความ 😀😀😀"}},
      {"a long key stays a key", core::Json::array({2, "e", {{"a-very-long-key-name", 1}}}), {}},
      {"a short string with U+0000 first", core::Json::array({0, 3, true, {{"a", nul_first}, {"b", "12345678"}}}),
       {"12345678"}},
      {"a long string with U+0000 first",
       core::Json::array({0, 3, true, {{"a", std::string("\0", 1) + "0123456789"}}}), {"\\u00000123456789"}},
      {"several, in order", core::Json::array({0, 4, true, core::Json::array({"first-long", "x", "second-long"})}),
       {"first-long", "second-long"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = c.entry.dump();
    const EntryParts parts = take_apart(entry, 8);
    EXPECT_EQ(parts.strings, c.strings);
    // Nothing to take apart: the entry goes as it is.
    if (c.strings.empty() && entry.find("\\u0000") == std::string::npos) {
      EXPECT_EQ(parts.skeleton, entry);
    }
    EXPECT_EQ(put_together(parts, 16), c.entry);
  }
}

// Pieces of a string's JSON text: at most the bound, never cut inside an escape or a character,
// and their strings joined are the whole string.
TEST(EntryParts, PiecesNeverSplitAnEscapeOrACharacter) {
  struct Case {
    const char* text;
    std::size_t max_bytes;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", 4, {""}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"ab\\ncd", 3, {"ab", "\\nc", "d"}},
      {"a\\u00e9b", 6, {"a", "\\u00e9", "b"}},
      {"กขค", 4, {"ก", "ข", "ค"}},
      {"x😀y", 4, {"x", "😀", "y"}},
      {"😀😀", 5, {"😀", "😀"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pieces;
    for (std::string_view piece : cut_pieces(c.text, c.max_bytes)) pieces.emplace_back(piece);
    EXPECT_EQ(pieces, c.pieces);
  }
}

}  // namespace
}  // namespace kovra::platform::shell
