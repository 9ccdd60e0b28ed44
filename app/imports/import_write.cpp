/*
 * Writes an import's planned files into an empty folder and makes that folder the open project.
 * The checks come first and leave the disk alone: the open project must match the caller's
 * expectation, then the folder must be empty. The writer runs next, the new folder is listed and
 * scanned, and the shared project slot is replaced last, so a refusal at any point leaves the
 * earlier project open.
 */
#include "app/imports/import_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/dispatcher.hpp"
#include "app/projects/projects.hpp"
#include "platform/fs/folder_entries.hpp"
#include "runtime/files/writer.hpp"

namespace kovra::app {
namespace {

std::unexpected<core::ApiError> refuse_write(std::string message) {
  return std::unexpected(invalid_input_from_text(std::move(message)));
}

core::ApiError write_failure(const runtime::WriteError& error) {
  // The outcome follows `recovery_required` alone; `rolled_back` is reported only in the body.
  core::ApiError failure =
      core::ApiError::create(std::string(kRawImportWriteFailed), error.message,
                             error.recovery_required ? "recovery_required" : "rolled_back");
  failure.body =
      core::Json{{"recovery_required", error.recovery_required}, {"rollback_completed", error.rolled_back}};
  return failure;
}

}  // namespace

std::expected<bool, std::string> is_folder_empty(const runtime::ProjectSpace& target) {
  DIR* listing = ::opendir(target.root.c_str());
  if (listing == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  const bool empty = platform::fs::holds_no_entries(listing);
  ::closedir(listing);
  return empty;
}

std::expected<ImportWritten, core::ApiError> write_raw_import(
    Projects& projects, const runtime::ProjectSpace& target, std::span<const runtime::PlanFile> plan,
    const std::optional<std::string>& expected_project, const core::CancellationToken& cancel,
    platform::fs::Syscalls& sys) {
  auto held = projects.space.lock();
  if (!held) return refuse_write(std::string(kProjectsNotReady));
  const std::optional<runtime::ProjectSpace>& open = **held;
  // Presence and id must both agree: with no project open only an absent expectation passes, and
  // with "A" open both "B" and an absent one are refused.
  const bool same = open ? expected_project && open->id == *expected_project : !expected_project;
  if (!same) return refuse_write(std::string(kImportProjectChanged));

  auto empty = is_folder_empty(target);
  if (!empty) return refuse_write(std::move(empty.error()));
  if (!*empty) return refuse_write(std::string(kImportFolderNoLongerEmpty));

  auto written = runtime::write_import_files(target.project_root(), plan, &cancel, sys);
  // A write that failed and was put back has also taken away the folders it made.
  if (!written) return std::unexpected(write_failure(written.error()));

  // The files stay written whatever happens below; only the switch to the new project is held back.
  auto summary = runtime::list_project_files(target);
  if (!summary) return refuse_write(std::move(summary.error()));
  // The scan's result is dropped; it is run so that a folder that cannot be scanned does not
  // become the open project.
  if (auto scanned = runtime::scan_project_space(target); !scanned) return refuse_write(std::move(scanned.error()));
  **held = target;
  return ImportWritten{std::move(*summary), std::move(*written)};
}

}  // namespace kovra::app
