#include "platform/shell/entry_parts.hpp"

namespace kovra::platform::shell {
namespace {

// U+0000 as the JSON writers write it.
constexpr std::string_view kNul = "\\u0000";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token whose opening quote is at `open`: the index of its closing quote.
std::size_t string_end(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at;
}

// A string token followed by ':' is an object's key.
bool is_key(std::string_view text, std::size_t close) {
  std::size_t at = close + 1;
  while (at < text.size() && is_space(text[at])) ++at;
  return at < text.size() && text[at] == ':';
}

bool starts_with_nul(std::string_view contents) {
  if (contents.size() < kNul.size() || contents.substr(0, 2) != "\\u") return false;
  for (char c : contents.substr(2, 4))
    if (c != '0') return false;
  return true;
}

// The length of the escape sequence or UTF-8 sequence that starts at `at`.
std::size_t unit_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead == '\\') return text.size() > at + 1 && text[at + 1] == 'u' ? 6 : 2;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

EntryParts take_apart(std::string_view entry, std::size_t long_bytes) {
  EntryParts parts;
  parts.skeleton.reserve(entry.size() < 4096 ? entry.size() : 4096);
  std::size_t copied = 0;  // entry[0, copied) is in the skeleton
  for (std::size_t at = 0; at < entry.size(); ++at) {
    if (entry[at] != '"') continue;
    const std::size_t close = string_end(entry, at);
    if (close >= entry.size()) break;
    const std::string_view contents = entry.substr(at + 1, close - at - 1);
    if (!is_key(entry, close)) {
      if (contents.size() >= long_bytes) {
        parts.skeleton.append(entry.substr(copied, at + 1 - copied));
        parts.skeleton.append(kNul);
        parts.skeleton.append(std::to_string(parts.strings.size()));
        parts.skeleton += '"';
        parts.strings.emplace_back(contents);
        copied = close + 1;
      } else if (starts_with_nul(contents)) {
        parts.skeleton.append(entry.substr(copied, at + 1 - copied));
        parts.skeleton.append(kNul);
        copied = at + 1;
      }
    }
    at = close;
  }
  parts.skeleton.append(entry.substr(copied));
  return parts;
}

std::vector<std::string_view> cut_pieces(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = at + unit_length(text, at);
    if (next - start > max_bytes && at > start) {
      pieces.push_back(text.substr(start, at - start));
      start = at;
    }
    at = next;
  }
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace kovra::platform::shell
