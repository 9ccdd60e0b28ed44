// The compiler's error lines in a failed TypeScript build's captured output, read as diagnostic
// records: configuration errors without a position ("error TS…:") and source errors with a file
// position ("path(line,column): error TS…:"), whose reported path must be a safe relative path. Those
// of files in the current catalogue come first; at most 32 are kept and at most 8 distinct
// catalogue paths are named. Pure; the output is whatever the tool printed.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kCompilerDiagnosticsKept = 32;
inline constexpr std::size_t kRelatedPathsMax = 8;

struct CompilerDiagnostics {
  std::vector<core::Json> diagnostics;     // at most 32, those in the snapshot first
  std::size_t dropped = 0;                 // diagnostics left out beyond 32
  std::vector<std::string> related_paths;  // distinct in-snapshot paths, at most 8
};

// `folder_prefix` is the manifest's path without its final "package.json" ("" or "web/"); a path is
// in the snapshot when it equals one of `snapshot` byte for byte. Cannot fail.
CompilerDiagnostics read_compiler_diagnostics(std::string_view output, std::string_view folder_prefix,
                                              const std::vector<std::string>& snapshot);

// Whether the output holds a compiler error line, with a file position or without one.
bool has_compiler_error_line(std::string_view output);

}  // namespace kovra::runtime
