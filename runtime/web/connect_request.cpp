/*
 * Takes the first line of a request head, splits it into words at Unicode white space and reports
 * what those words show. The split decodes each code point, so multi-byte spaces such as U+3000
 * separate words too. Lines that name no target still yield their word count, method and version
 * flag.
 */
#include "runtime/web/connect_request.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/utf8.hpp"

namespace kovra::runtime::web {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The words of a valid UTF-8 line split at runs of white space, empty words dropped.
std::vector<std::string> split_at_white_space(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < line.size();) {
    // The floor of 1 keeps the loop advancing whatever length comes back.
    const std::size_t len = std::max<std::size_t>(core::utf8_sequence_length(line, i), 1);
    const auto lead = static_cast<unsigned char>(line[i]);
    // The mask strips the length bits of the lead byte: for C2 A0, len 2 gives mask 0x1F and the
    // value 2, then (2 << 6) | 0x20 is 0xA0, a space.
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < line.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    if (is_unicode_space(cp)) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current.append(line.substr(i, len));
    }
    i += len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace

ConnectRequestLine read_connect_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = split_at_white_space(line);
  ConnectRequestLine read;
  read.parts = words.size();
  read.http1 = words.size() >= 3 && words[2].starts_with("HTTP/1.");
  read.method = "OTHER";
  if (!words.empty())
    for (std::string_view known : {"CONNECT", "GET", "HEAD", "POST", "PRI"})
      if (words[0] == known) read.method = known;
  // "CONNECT a:443 HTTP/1.1 x" sets http1 but has four words, so it gets no target.
  if (words.size() == 3 && words[0] == "CONNECT" && read.http1) read.target = words[1];
  return read;
}

}  // namespace kovra::runtime::web
