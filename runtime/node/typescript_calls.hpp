// The calls review of a failed TypeScript build: every call in a failing file to a function that the
// file imports by name from another given file is followed to that function's exported declaration,
// the number of arguments is compared with the declared parameters, and the called declarations'
// texts are kept within a byte budget. Syntax-derived and read-only: it reads only the texts it is
// given, is no compiler check, and never fails (what it cannot follow is named or skipped).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/node/review_source.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kCallsReviewBudgetMax = 16'000;

// {"authority", "boundary", "diagnostics", "links", "omitted", "policy", "provider_attempts",
// "related_source"}; `targets` are the failing files' paths, `budget` bounds the related source
// texts (at most 16,000), and the report's compact JSON is trimmed to the budget plus 4,096 bytes.
core::Json review_typescript_calls(const std::vector<ReviewSourceFile>& files,
                                   const std::vector<std::string>& targets, std::size_t budget);

}  // namespace kovra::runtime
