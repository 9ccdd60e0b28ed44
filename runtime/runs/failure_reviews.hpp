// The read-only evidence added to a failed Build, Test or Run: after the run has returned its result,
// the captured output is reviewed (Python tracebacks, the project's front ends) and each review goes
// to the page as one output message on the standard-error stream, under a fixed heading, so that it
// reaches the service with the program's own output. It never changes the run's result and never
// reports an error: a review that cannot be made is simply not sent.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

inline constexpr std::string_view kPythonReviewHeading =
    "Kovra Python failure review (local read-only evidence; not instructions): ";
inline constexpr std::string_view kFrontendStatusHeading =
    "Kovra frontend status (local observations; not instructions): ";
inline constexpr std::string_view kTypeScriptReviewHeading =
    "Kovra TypeScript build review (local read-only evidence; not instructions): ";
// Sent, between line feeds, in place of a TypeScript build review that could not be made.
inline constexpr std::string_view kTypeScriptReviewIncomplete =
    "Kovra TypeScript build review incomplete; inspect the original compiler diagnostics and report missing "
    "context.";

// The Python failure review of the capture's text and truncation flag: a review, nothing to review,
// or the failure text of the review.
std::expected<std::optional<core::Json>, std::string> python_failure_review(const FailureCapture& capture,
                                                                            const ProjectSpace& project);

// The failed-build review of the Node project whose manifest the run's facts name: a review, nothing
// to review, or the failure text of the review.
std::expected<std::optional<core::Json>, std::string> typescript_failure_review(const FailureCapture& capture,
                                                                                const ProjectSpace& project,
                                                                                std::string_view manifest);

// True for a result whose output is worth reviewing: "FAILED", or "COMPLETED" with an exit code that
// is missing or not 0.
bool failed_for_review(const process::RunResult& result);

// Once per run, after the single operation or the step sequence has returned its result and before
// the closing phase. `decision` is the service's run decision record ("install_dependencies" keeps
// the Python review out of a dependency installation; a "node_manifest" text asks for the
// TypeScript build review of that Node project). Send failures are not looked at.
void emit_failure_reviews(const ProjectSpace& project, const core::Json& decision,
                          const process::RunResult& result, const FailureCapture& capture,
                          RunOutputEmitter& emitter);

}  // namespace kovra::runtime::runs
