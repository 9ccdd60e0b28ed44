// Reading JSON with comments, the form tsconfig files are written in.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::runtime {

// A JSON-with-comments text as a JSON value: comments blanked (line and block, never inside
// strings), commas before "]" or "}" dropped, then strict JSON (no byte-order mark; a repeated key
// keeps its last value). "Unclosed tsconfig comment", "Invalid tsconfig JSON/JSONC".
std::expected<core::Json, std::string> read_jsonc(std::string_view bytes);

}  // namespace kovra::runtime
