/*
 * Walks from one line feed to the next: "a\r\n\nb" gives "a", "" and "b", and empty text gives no
 * lines.
 */
#include "runtime/runs/output_lines.hpp"

namespace kovra::runtime::runs {

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // After a final "\n" this equals the size, so no empty line follows.
    start = end + 1;
  }
  return lines;
}

}  // namespace kovra::runtime::runs
