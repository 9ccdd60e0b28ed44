#include "core/json.hpp"

#include <charconv>
#include <unordered_set>
#include <vector>

#include "core/utf8.hpp"

namespace kovra::core {
namespace {

struct Abort {
  ParseErrorKind kind;
  std::string detail;
};

template <typename J>
std::expected<J, ParseError> parse_impl(std::string_view text, const ParseOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (options.refuse_bom)
      return std::unexpected(ParseError{ParseErrorKind::ByteOrderMark, "byte-order mark"});
    text.remove_prefix(3);
    // nlohmann skips one more mark of its own at the start; a text holds at most one.
    if (text.starts_with("\xEF\xBB\xBF")) {
      return std::unexpected(ParseError{ParseErrorKind::Syntax, "second byte-order mark"});
    }
  }
  // nlohmann's reader takes a NUL byte for the end of the input and would accept whatever follows
  // it; a raw NUL can never stand in a JSON text (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(ParseError{ParseErrorKind::Syntax, "NUL byte in the text"});
  }
  // One set of member names per open object; only objects push, arrays count depth.
  std::vector<std::unordered_set<std::string>> members;
  std::size_t depth = 0;
  auto callback = [&](int /*depth*/, typename J::parse_event_t event, J& parsed) -> bool {
    using E = typename J::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (++depth > options.max_depth) throw Abort{ParseErrorKind::TooDeep, "nesting too deep"};
        if (event == E::object_start) members.emplace_back();
        break;
      case E::object_end:
        --depth;
        members.pop_back();
        break;
      case E::array_end:
        --depth;
        break;
      case E::key:
        if (options.refuse_duplicates && !members.back().insert(parsed.template get<std::string>()).second)
          throw Abort{ParseErrorKind::DuplicateMember,
                      "duplicate member " + parsed.template get<std::string>()};
        break;
      case E::value:
        break;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Abort& abort) {
    return std::unexpected(ParseError{abort.kind, abort.detail});
  } catch (const nlohmann::json::exception& error) {
    // parse_error for bad syntax, out_of_range for a number no double can hold ("1e400"): either
    // way the text holds no JSON value this program can read.
    return std::unexpected(ParseError{ParseErrorKind::Syntax, error.what()});
  }
}

template <typename J>
bool equal_impl(const J& a, const J& b) {
  using V = typename J::value_t;
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.type() == b.type()) return a == b;
    // One signed, one unsigned: equal only when the signed one is non-negative and the values match.
    const auto& s = a.type() == V::number_integer ? a : b;
    const auto& u = a.type() == V::number_integer ? b : a;
    const auto sv = s.template get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.template get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case V::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal_impl(it.value(), *other)) return false;
      }
      return true;
    }
    case V::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal_impl(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

void append_float(std::string& out, double value) {
  // nlohmann writes the shortest text that reads back as the same double, keeping ".0" on whole
  // numbers so a float stays a float; non-finite values become null.
  out += nlohmann::json(value).dump();
}

template <typename J>
void write(std::string& out, const J& value) {
  using V = typename J::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded:
      out += "null";
      break;
    case V::boolean:
      out += value.template get<bool>() ? "true" : "false";
      break;
    case V::number_integer:
    case V::number_unsigned: {
      char buffer[32];
      auto result = value.type() == V::number_integer
                        ? std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::int64_t>())
                        : std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::uint64_t>());
      out.append(buffer, result.ptr);
      break;
    }
    case V::number_float:
      append_float(out, value.template get<double>());
      break;
    case V::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      break;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      break;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      break;
    }
    case V::binary:
      out += "null";
      break;
  }
}

}  // namespace

std::expected<Json, ParseError> parse_json(std::string_view text, const ParseOptions& options) {
  return parse_impl<Json>(text, options);
}

std::expected<OrderedJson, ParseError> parse_ordered_json(std::string_view text,
                                                          const ParseOptions& options) {
  return parse_impl<OrderedJson>(text, options);
}

bool equal(const Json& a, const Json& b) { return equal_impl(a, b); }
bool equal(const OrderedJson& a, const OrderedJson& b) { return equal_impl(a, b); }

std::string canonical(const Json& value) {
  std::string out;
  write(out, value);  // Json's object map keeps members in ascending byte order already
  return out;
}

std::string compact(const OrderedJson& value) {
  std::string out;
  write(out, value);
  return out;
}

namespace {
template <typename To, typename From>
To convert(const From& value) {
  using V = typename From::value_t;
  switch (value.type()) {
    case V::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case V::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(convert<To>(item));
      return out;
    }
    case V::string:
      return To(value.template get_ref<const std::string&>());
    case V::boolean:
      return To(value.template get<bool>());
    case V::number_integer:
      return To(value.template get<std::int64_t>());
    case V::number_unsigned:
      return To(value.template get<std::uint64_t>());
    case V::number_float:
      return To(value.template get<double>());
    default:
      return To(nullptr);
  }
}
}  // namespace

OrderedJson to_ordered(const Json& value) { return convert<OrderedJson>(value); }
Json to_sorted(const OrderedJson& value) { return convert<Json>(value); }

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!is_valid_utf8(text)) {
    // Never emit bytes that are not UTF-8 inside JSON text.
    repaired = utf8_decode_lossy(text);
    text = repaired;
  }
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace kovra::core
