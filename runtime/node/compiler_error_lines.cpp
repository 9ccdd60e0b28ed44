/*
 * Two patterns scan the same text in turn, first for errors without a position, then for errors
 * with one, and both append to a single list. The list is ordered once and cut to its limit, and
 * only then searched for related paths, so a path that occurs only in dropped records is not
 * named. The yes-or-no check at the end shares the patterns but applies no path check.
 */
#include "runtime/node/compiler_error_lines.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "runtime/node/reported_path.hpp"
#include "runtime/scan/white_space.hpp"
#include "runtime/text/matches.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

struct Patterns {
  // "src/a.ts(3,14): error TS2322:" gives "src/a.ts", "3", "14" and "TS2322". A path holding a
  // character outside the class, such as a colon or a backslash, does not match.
  RE2 position{R"((?m)^\s*([A-Za-z0-9_ /.-]+\.tsx?)\((\d+),(\d+)\): error (TS\d+):)", pattern_options()};
  // Only white space may stand before "error", so a line that starts with a file position cannot
  // match here and be recorded twice.
  RE2 bare{R"((?m)^\s*error (TS\d+):)", pattern_options()};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Null when the number does not fit in 64 bits.
Json position_number(std::string_view digits) {
  std::uint64_t value = 0;
  // Success alone is not enough: the end must also be reached. 18446744073709551616, one above the
  // largest 64-bit value, gives an error and so null.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return nullptr;
  return value;
}

bool in_snapshot(const std::vector<std::string>& snapshot, std::string_view path) {
  return std::ranges::find(snapshot, path) != snapshot.end();
}

}  // namespace

CompilerDiagnostics read_compiler_diagnostics(std::string_view output, std::string_view folder_prefix,
                                              const std::vector<std::string>& snapshot) {
  std::vector<Json> found;
  const std::string tsconfig = std::string(folder_prefix) + "tsconfig.json";
  for_each_match(output, patterns().bare, [&](std::span<const std::string_view> group) {
    found.push_back(Json{{"code", std::string(group[0])},
                         {"field", "compilerOptions.types"},
                         {"path", tsconfig},
                         {"position_kind", "CONFIGURATION"},
                         {"source_in_snapshot", in_snapshot(snapshot, tsconfig)}});
    return true;
  });
  // Groups: file, line, column, code.
  for_each_match(output, patterns().position, [&](std::span<const std::string_view> group) {
    const std::string reported(trim_white_space(group[0]));
    if (!is_safe_relative_path(reported)) return true;
    const std::string path = std::string(folder_prefix) + reported;
    found.push_back(Json{{"code", std::string(group[3])},
                         {"column", position_number(group[2])},
                         {"line", position_number(group[1])},
                         {"path", path},
                         {"reported_path", reported},
                         {"source_in_snapshot", in_snapshot(snapshot, path)}});
    return true;
  });
  // The lambda reads a const record, where the key must exist, so both scans above have to set it.
  // Stability keeps the order found within each half.
  std::ranges::stable_partition(found, [](const Json& d) { return d["source_in_snapshot"].get<bool>(); });

  CompilerDiagnostics result;
  // With 40 records, dropped becomes 8. The cut must follow the partition, or records of snapshot
  // files could be lost to others found earlier.
  if (found.size() > kCompilerDiagnosticsKept) {
    result.dropped = found.size() - kCompilerDiagnosticsKept;
    found.resize(kCompilerDiagnosticsKept);
  }
  for (const Json& diagnostic : found) {
    if (result.related_paths.size() >= kRelatedPathsMax) break;
    if (!diagnostic["source_in_snapshot"].get<bool>()) continue;
    const std::string path = diagnostic["path"];
    if (std::ranges::find(result.related_paths, path) == result.related_paths.end()) {
      result.related_paths.push_back(path);
    }
  }
  result.diagnostics = std::move(found);
  return result;
}

bool has_compiler_error_line(std::string_view output) {
  const re2::StringPiece input(output.data(), output.size());
  return RE2::PartialMatch(input, patterns().bare) || RE2::PartialMatch(input, patterns().position);
}

}  // namespace kovra::runtime
