#include "runtime/node/jsonc.hpp"

#include <cstddef>
#include <utility>

namespace kovra::runtime {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::expected<core::Json, std::string> read_jsonc(std::string_view bytes) {
  // Comments become spaces rather than disappearing, so offsets and line numbers stay as in the file.
  std::string text(bytes);
  const std::size_t n = text.size();
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over, so the quote in \" does not end the
      // string, while in "\\" the last quote does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      text[i] = text[i + 1] = ' ';
      for (i += 2; i < n && text[i] != '\n'; ++i) {
        if (text[i] != '\r') text[i] = ' ';
      }
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      text[i] = text[i + 1] = ' ';
      bool closed = false;
      for (i += 2; i < n;) {
        if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
          text[i] = text[i + 1] = ' ';
          i += 2;
          closed = true;
          break;
        }
        if (text[i] != '\n' && text[i] != '\r') text[i] = ' ';
        ++i;
      }
      if (!closed) return std::unexpected("Unclosed tsconfig comment");
    } else {
      ++i;
    }
  }

  // A string left open at the end of the text would leave the flag set, so the second scan must
  // start clean.
  in_string = false;
  escaped = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t next = i + 1;
      while (next < n && is_json_space(text[next])) ++next;
      // Only a comma directly before a closing bracket goes. In "[1,,]" the first one stays, and
      // the parser refuses the text.
      if (next < n && (text[next] == ']' || text[next] == '}')) text[i] = ' ';
    }
  }

  // The parser's default depth bound stays: copying a value nested without limit would exhaust the
  // stack, and no real configuration comes near it.
  core::ParseOptions options;
  options.refuse_bom = true;
  options.refuse_duplicates = false;
  auto parsed = core::parse_json(text, options);
  if (!parsed) return std::unexpected("Invalid tsconfig JSON/JSONC");
  return std::move(*parsed);
}

}  // namespace kovra::runtime
