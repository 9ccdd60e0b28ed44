// UTF-8 helpers. Limits in this application are counted in UTF-8 bytes; these tell whether bytes
// are valid UTF-8 and where characters begin.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::core {

// Length of the well-formed sequence (Unicode's table 3-7) that starts at text[i], or 0 when the
// bytes there are not one (a sequence cut off by the end of text included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Where utf8_sequence_length is 0: how many bytes from i form the maximal prefix of a valid
// sequence (at least 1), the unit that the WHATWG decoder replaces with one U+FFFD. *runs_to_end
// tells that this prefix is a valid sequence's start cut off by the end of text, which more bytes
// could still complete.
std::size_t utf8_invalid_prefix_length(std::string_view text, std::size_t i, bool* runs_to_end = nullptr);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// How many bytes from the start are whole, valid sequences: the offset of the first byte that does
// not start one (a sequence cut off by the end of text included), or text.size(). Runs of ASCII are
// checked 16 bytes at a time.
std::size_t utf8_valid_prefix_length(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD (the WHATWG
// decoder's rule). Returns the text and, through replacements, how many U+FFFD were inserted.
std::string utf8_decode_lossy(std::string_view bytes, std::size_t* replacements = nullptr);

// Appends the UTF-8 encoding of one scalar value.
void append_utf8(std::string& out, char32_t code_point);

// True when valid UTF-8 text holds a C0 control, DEL or a C1 control (U+0080 to U+009F).
bool has_control_character(std::string_view text);

}  // namespace kovra::core
