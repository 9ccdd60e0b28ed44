// Saving one file the user edited in the editor. The save refuses to overwrite a file that changed
// on disk since the editor loaded it, keeps the file's byte-order mark and CRLF line breaks when the
// editor dropped them, and writes through the project writer, so a save is as checked and
// reversible as an applied plan.
#pragma once
#include <expected>
#include <string_view>

#include "runtime/files/plan_validation.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime {

inline constexpr std::size_t kDraftMaxBytes = 1'500'000;

// A save the user cancelled says so in the editor's words, not the writer's Apply: before anything
// was written (also while it waited for another window's write), and after the write began, when the
// file was put back.
inline constexpr std::string_view kMsgSaveCancelledBefore = "ยกเลิก Save ก่อนเขียนไฟล์";
inline constexpr std::string_view kMsgSaveCancelledAfter = "ยกเลิก Save และคืนไฟล์เดิม";

// expected_hash is the content hash of the file as the editor loaded it. Returns the file as
// written (after the byte-order mark and line-break adjustments) with the hash of those bytes. Both
// the text to write (after those adjustments) and the file it replaces must be at most
// kDraftMaxBytes; a larger one is refused with the same message as a larger edited text. `cancel`
// (may be null) goes to the project writer: it ends the wait for the project's write lock, and a
// cancel during the write puts the file back.
std::expected<ProjectFile, WriteError> save_draft(const ProjectSpace& project, std::string_view project_id,
                                                  std::string_view path, std::string_view expected_hash,
                                                  std::string_view content,
                                                  const core::CancellationToken* cancel = nullptr);

}  // namespace kovra::runtime
