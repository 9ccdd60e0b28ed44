// Every match of a fixed pattern in a text, in order. RE2::FindAndConsume cuts the text it has read
// off the front, so a "(?m)^" pattern would match again where the last match ended, in the middle
// of a line; here the search goes on inside the same text, and "^" (like "\b") still looks at the
// characters before it: a pattern that begins at a line's start is found only there.
#pragma once
#include <re2/re2.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kovra::runtime {

// Calls each(groups) for every match, where groups holds the pattern's capturing groups (a group
// that did not take part is an empty view). `each` returns false to stop. A match never overlaps
// the one before it; an empty match moves the search on by one byte.
template <typename Each>
void for_each_match(std::string_view text, const RE2& pattern, Each&& each) {
  const int groups = pattern.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  std::vector<std::string_view> captured(static_cast<std::size_t>(groups));
  const re2::StringPiece whole(text.data(), text.size());
  for (std::size_t at = 0; at <= text.size();) {
    if (!pattern.Match(whole, at, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) return;
    for (std::size_t i = 0; i < captured.size(); ++i) {
      const re2::StringPiece& group = found[i + 1];
      captured[i] =
          group.data() == nullptr ? std::string_view() : std::string_view(group.data(), group.size());
    }
    if (!each(std::span<const std::string_view>(captured))) return;
    const auto end = static_cast<std::size_t>(found[0].data() - text.data()) + found[0].size();
    at = found[0].empty() ? end + 1 : end;
  }
}

}  // namespace kovra::runtime
