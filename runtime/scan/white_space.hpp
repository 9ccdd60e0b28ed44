// Unicode White_Space handling for identities and selectors that the catalogue and the TypeScript
// walker trim or collapse. Texts are UTF-8; only the property's 25 code points count as space.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::runtime {

// Byte length of the White_Space character that starts at pos, or 0 when none does.
std::size_t white_space_at(std::string_view text, std::size_t pos);

std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Every run of white space becomes one ASCII space; none is left at either end.
std::string collapse_white_space(std::string_view text);

// The first max_chars Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

}  // namespace kovra::runtime
