// The review of a failed TypeScript or Vite build: the captured output of the run becomes one JSON
// object of read-only evidence for the service: the compiler diagnostics, the hashes of the project
// files read, the calls review of those files, the installed type entries of the type references
// involved, the configuration review with the Rust sources that consume build outputs, named
// root-cause groups with the files a repair starts from, and what was left out to stay within the
// byte budgets. It only reads: nothing is edited, installed or run.
#pragma once
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kBuildReviewOutputMax = 128'000;
inline constexpr std::size_t kBuildReviewMaxBytes = 24'000;
inline constexpr std::string_view kBuildOutputTooLarge = "TypeScript diagnostic observation exceeds bound";
inline constexpr std::string_view kInvalidNodeManifest = "Invalid Node manifest";
inline constexpr std::string_view kBuildReviewTooLarge = "TypeScript repair review exceeds report budget";

// Nothing when the output shows no compiler error line and no Vite tsconfig failure; else the
// review, or the message of the step that could not be made (no partial review).
std::expected<std::optional<core::Json>, std::string> review_typescript_build(const ProjectSpace& project,
                                                                              std::string_view manifest,
                                                                              std::string_view output,
                                                                              bool output_truncated);

// The valid package names of "dependencies", "devDependencies" and "optionalDependencies" (each in
// byte order of its names), the first 128 accepted, as a sorted set.
std::set<std::string> declared_dependency_names(const core::Json& package_json);

}  // namespace kovra::runtime
