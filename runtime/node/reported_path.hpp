// Relative paths that an installed package or a compiler reports: checked before they are looked up
// below a package folder or named in a build review, so that a hostile package or tool output cannot
// point outside. Pure.
#pragma once
#include <cstddef>
#include <string_view>

namespace kovra::runtime {

inline constexpr std::size_t kTypePathMaxBytes = 240;

// 1 to 240 bytes, not absolute, no NUL, ":" or "\", no empty or ".." segment, and no segment
// starting with "." other than "." itself.
bool is_safe_relative_path(std::string_view path);

}  // namespace kovra::runtime
