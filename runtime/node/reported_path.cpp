/*
 * Walks a path segment by segment and refuses it at the first one that breaks a rule.
 */
#include "runtime/node/reported_path.hpp"

namespace kovra::runtime {

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kTypePathMaxBytes || path.starts_with('/')) return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end there.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "..") return false;
    if (segment.starts_with('.') && segment != ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace kovra::runtime
