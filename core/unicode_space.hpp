// Unicode white space in UTF-8 text, as the readers of program output and HTTP answers need it:
// the White_Space characters (ASCII tab to carriage return and space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once
#include <cstddef>
#include <string_view>

namespace kovra::core {

// The byte length of the white-space character at `i`, or 0 when another character (or an invalid
// sequence) stands there.
std::size_t unicode_space_at(std::string_view text, std::size_t i);

// The text without leading (and, for `trim_unicode_space`, trailing) white space.
std::string_view trim_unicode_space_left(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kovra::core
