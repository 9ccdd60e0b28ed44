/*
 * Recognises Unicode white space by decoding the character at an offset, and trims text with that
 * test. The trims return views into the caller's bytes, so those must outlive the result.
 */
#include "core/unicode_space.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace kovra::core {

std::size_t unicode_space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const std::size_t length = utf8_sequence_length(text, i);
  char32_t cp = 0;
  if (length == 2) {
    // For C2 A0 this gives (0x02 << 6) | 0x20 = 0xA0, a no-break space.
    cp = static_cast<char32_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
  } else if (length == 3) {
    cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
  } else {
    // No listed space takes four bytes, and invalid bytes also end here.
    return 0;
  }
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? length : 0;
}

std::string_view trim_unicode_space_left(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = unicode_space_at(text, 0)) > 0;) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_left(text);
  // Just past the last character that is not white space: for "a b " it goes 1, then 3, and the
  // final space is cut.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = unicode_space_at(text, i);
    if (n == 0) {
      // An invalid byte has length 0; stepping at least 1 keeps the loop moving.
      i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

}  // namespace kovra::core
