// Random ids and the encodings of small binary values.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kovra::core {

// A random UUID version 4 in its 36-character hyphenated lower-case form.
std::string new_uuid_v4();

// True for the 36-character hyphenated form with hex digits of either case (8-4-4-4-12).
bool is_uuid(std::string_view text);

// True for every standard text form of a UUID, hex digits of either case: 32 digits, the hyphenated
// form, the hyphenated form in braces, or "urn:uuid:" followed by the hyphenated form.
bool parses_as_uuid(std::string_view text);

// Random bytes from the operating system's generator.
std::string random_bytes(std::size_t count);

// Standard base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Strict: rejects characters outside the alphabet, bad padding and white space.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kovra::core
