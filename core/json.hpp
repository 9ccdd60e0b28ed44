// JSON for the whole application: nlohmann's types behind a strict parser and two exact writers.
//
// Values from the service are compared with `equal`, never with nlohmann's ==, which treats 1 and
// 1.0 as the same number. `Json` keeps object members in ascending byte order (what the program
// writes for objects it assembles member by member); `OrderedJson` keeps declared order (records of
// fixed shape).
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kovra::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ParseOptions {
  bool refuse_bom = false;           // a leading U+FEFF is an error rather than skipped
  std::size_t max_depth = 256;       // nesting of arrays and objects
  bool refuse_duplicates = true;     // a member name twice in one object is an error
};

enum class ParseErrorKind { Syntax, ByteOrderMark, DuplicateMember, TooDeep, InvalidUtf8 };

struct ParseError {
  ParseErrorKind kind;
  std::string detail;  // for logs and tests; never shown to the user as is
};

// Parses a whole JSON text. Integers stay integers (signed or unsigned), floats stay floats.
// A leading BOM is skipped unless options.refuse_bom.
std::expected<Json, ParseError> parse_json(std::string_view text, const ParseOptions& options = {});
std::expected<OrderedJson, ParseError> parse_ordered_json(std::string_view text,
                                                          const ParseOptions& options = {});

// Strict structural equality: numbers are equal only when of the same kind (integer or float) and
// value; 1 and 1.0 differ. Object member order does not matter.
bool equal(const Json& a, const Json& b);
bool equal(const OrderedJson& a, const OrderedJson& b);

// Compact JSON text: no white space, integers in plain decimal, floats in shortest round-trip form,
// strings as raw UTF-8 with only '"', '\' and U+0000..U+001F escaped (\b \t \n \f \r, else \u00xx
// lower-case). `canonical` writes members in ascending byte order at every level; `compact` of an
// OrderedJson keeps the declared order.
std::string canonical(const Json& value);
std::string compact(const OrderedJson& value);

// The same value with the other member-order policy (members of a Json come out sorted).
OrderedJson to_ordered(const Json& value);
Json to_sorted(const OrderedJson& value);

// Appends the compact JSON form of one string (with quotes) to out.
void append_json_string(std::string& out, std::string_view text);

// Whether a value is a string equal to text (a value of any other type never is).
inline bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The text of a string value; "" for a value of any other type.
inline std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The member of an object value, or null when value is no object or has no such member.
inline const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// The text of a string member; "" when value is no object or the member is absent or not a string.
inline std::string text_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return {};
  const auto found = value.find(name);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace kovra::core
