// The Python failure review: after a failed Build, Test or Run, the Python tracebacks of the captured
// output are read, the frames that point into the project's own ".py" files kept, and every distinct
// exception turned into a diagnostic with a repair code and fixed guidance. Read-only context goes
// with it: the files involved and the project modules they import directly, excerpts around the
// failing lines with their enclosing classes and functions, and web configuration lines. Files are
// only scanned and read through the Project Space; nothing runs and nothing changes.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::string_view kPythonFailureReviewAuthority = "KOVRA_PYTHON_FAILURE_REVIEW";

// "\" becomes "/", then every leading "//?/" goes (repeatedly).
std::string normalize_review_path(std::string_view text);

// The fixed guidance of a repair code; the runtime-exception text for any other code.
std::string_view python_failure_guidance(std::string_view code);

// The review object, nothing (no diagnostic found), or the message of the scan or of a file read
// (then no partial review).
std::expected<std::optional<core::Json>, std::string> review_python_failure(const ProjectSpace& project,
                                                                            std::string_view output,
                                                                            bool output_truncated);

}  // namespace kovra::runtime
