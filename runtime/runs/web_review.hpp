// The asset references of an HTML page, read without running the page and without a full HTML
// parser: one forward pass that knows comments, start tags with their attributes and the raw-text
// elements "script" and "style", and collects at most 12 distinct script, image, style sheet,
// module preload and icon references and the first base address. It says whether it saw the whole
// page cleanly. Resolving the references against the page is the web check's.
//
// Pure; any text is safe input (unterminated tags, huge values, stray bytes only lower `complete`).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime::runs {

inline constexpr std::size_t kMaxWebReferences = 12;
inline constexpr std::size_t kMaxWebReferenceBytes = 2'048;

struct WebOutputReview {
  std::vector<std::string> references;  // distinct, in page order, 1 to 2,048 bytes each
  std::optional<std::string> base_href;
  bool complete = true;
};

WebOutputReview review_web_output(std::string_view page);

}  // namespace kovra::runtime::runs
