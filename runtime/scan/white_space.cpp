/*
 * Recognises Unicode white space straight from UTF-8 bytes, without decoding code points. One
 * matcher gives the byte length of the space at an offset, and trimming and collapsing step
 * forward by that length. Trimming and cutting return views into the caller's text, which must
 * outlive them; collapsing builds a new string.
 */
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 < 0x80) return 0;
  // A byte past the end reads as 0, which equals no continuation byte, so a sequence cut off by
  // the end of the text counts as no space.
  auto at = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
  };
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {
    const unsigned b2 = at(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (std::size_t n = white_space_at(text, pos)) pos += n;
  return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  // Scan forward remembering where the last non-space character ended: white space is found only
  // at character starts, so walking backwards through UTF-8 is avoided.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (std::size_t n = white_space_at(text, pos)) {
      pos += n;
    } else {
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      end = pos;
    }
  }
  return text.substr(0, end);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (std::size_t n = white_space_at(text, pos)) {
      // Leading space is dropped because out is still empty, and trailing space because no
      // character follows to write it: "  a \t b " gives "a b".
      pending_space = !out.empty();
      pos += n;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(text[pos++]);
  }
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      // Stopping only at the next character's first byte keeps the last one whole: "éa" cut to 1
      // returns both bytes of "é".
      if (count == max_chars) return text.substr(0, pos);
      ++count;
    }
    ++pos;
  }
  return text;
}

}  // namespace kovra::runtime
