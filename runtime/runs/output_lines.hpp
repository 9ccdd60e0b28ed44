// A step's output cut into lines, as the readings of a failure go through it.
#pragma once
#include <string_view>
#include <vector>

namespace kovra::runtime::runs {

// Lines end at "\n", a "\r" before it dropped (a tool on Windows' habits, or a terminal's); a last
// line without "\n" counts. The views point into `text`.
std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace kovra::runtime::runs
