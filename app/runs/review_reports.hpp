// The durable copy of a web review's report: one file per run in "runtime-reviews" beside the local
// store's folder, written new (never over an existing file), private to the user and flushed to
// disk. It is written whole under a hidden temporary name and then renamed into place, so a kill
// during the save never leaves a torn report that would block the run's next save. The application never
// reads these files back; the answer tells where the copy went and the hash of what was written, or why
// nothing was stored.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kRuntimeReviewsFolder = "runtime-reviews";
inline constexpr std::size_t kRuntimeReviewMaxBytes = 32'000;

// `anchor` is the local store folder; the reports go to "runtime-reviews" in its parent. The report
// must carry a UUID "run_id", which names the file. {"hash", "path", "status": "SAVED"} or
// {"message", "status": "UNAVAILABLE"}; it never fails otherwise.
core::Json save_runtime_review(const std::optional<std::filesystem::path>& anchor, const core::Json& report);

}  // namespace kovra::app
