// The reading half of a failed TypeScript build's review: the compiler's error lines of the captured
// output become diagnostic records (compiler_error_lines.hpp); the files they point at are read
// under one byte budget, and what does not fit is named rather than cut. Only reads.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/node/compiler_error_lines.hpp"
#include "runtime/node/review_source.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::uint64_t kSourceReviewBudget = 200'000;
inline constexpr std::size_t kImportSearchSources = 8;
inline constexpr std::size_t kRelatedImportSources = 4;

struct ReviewedSources {
  std::vector<ReviewSourceFile> kept;
  std::vector<core::Json> omitted;  // {"path", "reason": "SOURCE_REVIEW_BYTE_BUDGET"}
};

// Reads each path in order, adding its text's length to `running_total`; a file read once the total
// has passed 200,000 bytes is omitted. A read's message ends the review.
std::expected<ReviewedSources, std::string> review_build_sources(const ProjectSpace& project,
                                                                 const std::vector<std::string>& paths,
                                                                 std::uint64_t& running_total);

// The project files that the first eight reviewed TypeScript sources import by name and that are not
// reviewed yet: the first four in byte order. Cannot fail.
std::vector<std::string> related_import_sources(const std::vector<ReviewSourceFile>& reviewed,
                                                const std::vector<std::string>& snapshot);

}  // namespace kovra::runtime
