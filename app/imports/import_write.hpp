// The last step of a raw import: the files of the service's commit record written into the empty
// target folder through the project writer's import mode (new files only, rolled back on failure),
// after which the target becomes the open Project Space.
//
// The `Projects` lock is held from the first check to the switch, so the open project cannot change
// between the last emptiness check, the write and the switch. Blocks; run it on the task pool.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "platform/fs/syscalls.hpp"
#include "runtime/files/plan_validation.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::app {

struct Projects;

inline constexpr std::string_view kImportProjectChanged = "โปรเจกต์เปลี่ยนระหว่างนำเข้า";
inline constexpr std::string_view kImportFolderNoLongerEmpty = "โฟลเดอร์ไม่ว่างแล้ว ยังไม่เขียนไฟล์";
inline constexpr std::string_view kRawImportWriteFailed = "RAW_IMPORT_WRITE_FAILED";

// True when the folder at the project's root holds no entry at all (hidden ones count; an entry that
// cannot be read counts); the system's error text when it cannot be listed.
std::expected<bool, std::string> is_folder_empty(const runtime::ProjectSpace& target);

struct ImportWritten {
  runtime::ProjectSummary summary;
  std::vector<std::string> files;
};

// Writes `plan` into `target` and opens it, when the open project is still `expected_project` (none:
// no project was open). A writer failure is RAW_IMPORT_WRITE_FAILED with outcome "rolled_back" or
// "recovery_required" and the writer's two flags as the body; other refusals INVALID_INPUT, not_sent.
// `sys` is the writer's system-call seam; only tests pass their own.
std::expected<ImportWritten, core::ApiError> write_raw_import(
    Projects& projects, const runtime::ProjectSpace& target, std::span<const runtime::PlanFile> plan,
    const std::optional<std::string>& expected_project, const core::CancellationToken& cancel,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

}  // namespace kovra::app
