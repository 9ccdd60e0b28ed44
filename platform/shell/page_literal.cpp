#include "platform/shell/page_literal.hpp"

#include <string_view>

namespace kovra::platform::shell {
namespace {

constexpr std::string_view kKey = "\"__proto__\"";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The token at `at` is a key: a quote that is not inside a string (within a string of JSON text
// every quote is escaped, so one that follows '{' or ',' starts a token) and a ':' after it.
bool is_key_at(std::string_view text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && is_json_space(text[before - 1])) --before;
  if (before == 0 || (text[before - 1] != '{' && text[before - 1] != ',')) return false;
  std::size_t after = at + kKey.size();
  while (after < text.size() && is_json_space(text[after])) ++after;
  return after < text.size() && text[after] == ':';
}

}  // namespace

void keep_proto_keys(std::string& entry) {
  std::size_t at = entry.find(kKey);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(entry.size() + 8);
  std::size_t copied = 0;
  for (; at != std::string::npos; at = entry.find(kKey, at + kKey.size())) {
    if (!is_key_at(entry, at)) continue;
    out.append(entry, copied, at - copied);
    out += '[';
    out += kKey;
    out += ']';
    copied = at + kKey.size();
  }
  if (copied == 0) return;
  out.append(entry, copied, std::string::npos);
  entry = std::move(out);
}

}  // namespace kovra::platform::shell
