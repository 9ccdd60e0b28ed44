// The service's syntax check of the saved project. The desktop sends the current sources as an
// authority decision of kind "source_check" and accepts the answer only when it is complete, says
// that nothing was built or run and no AI provider was called, and still describes the files on
// disk when it arrives (the sources the scan skipped included). The verdict answers for the sources
// that were sent. When the scan skipped a source of the project, or a folder that may hold sources
// (runtime/scan/unsent_sources.hpp; images, compiled files, data, keys and reports are none), the
// result names each in "unchecked_files" with why and whether it is built, beside the verdict as the service
// gave it: the runtime panel and the chat list them, and nothing waits on them. The result then carries the
// desktop's own snapshot hash of the checked files, which is what runtime observations record.
#pragma once
#include <expected>
#include <string_view>

#include "app/api/api.hpp"
#include "app/chat/records/retained_drafts.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kSourceCheckKind = "source_check";
inline constexpr std::string_view kSourceCheckIncomplete = "Server source validation response incomplete";
inline constexpr std::string_view kSourceChangedDuringCheck = "Saved source changed during validation";
inline constexpr std::string_view kVerifiedSavedProject = "SAVED_PROJECT";
inline constexpr std::string_view kVerifiedAppliedDraft = "APPLIED_DRAFT_AND_CURRENT_FILE_HASHES";

// The members of a bound source check record that the desktop relies on: command
// "SOURCE_CHECK_RESULT", status "PASSED" or "FAILED", diagnostics an array, provider_attempts the
// JSON integer 0 and build_test_executed exactly false.
std::expected<void, core::ApiError> check_source_check_result(const core::Json& record);

// Runs the check for the project; `draft` is the retained draft after an Apply, null otherwise.
// Every refusal is INVALID_INPUT with outcome "not_sent", and one made after the service answered
// says so in its body (api::answered_refusal); exchange failures pass unchanged.
std::expected<core::Json, core::ApiError> request_source_check(Api& api, const runtime::ProjectSpace& project,
                                                               const RetainedDraft* draft);

}  // namespace kovra::app
