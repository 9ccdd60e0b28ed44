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
#include "runtime/files/writer.hpp"

namespace kovra::app {
namespace {

std::unexpected<core::ApiError> refuse_write(std::string message) {
  return std::unexpected(invalid_input_from_text(std::move(message)));
}

core::ApiError write_failure(const runtime::WriteError& error) {
  core::ApiError failure =
      core::ApiError::create(std::string(kRawImportWriteFailed), error.message,
                             error.recovery_required ? "recovery_required" : "rolled_back");
  failure.body =
      core::Json{{"recovery_required", error.recovery_required}, {"rollback_completed", error.rolled_back}};
  return failure;
}

// Removes the empty folders below the open folder `dir`, deepest first; a folder that holds anything
// stays, and no link is followed.
void remove_empty_folders(int dir) {
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    struct stat info {};
    if (name != "." && name != ".." && ::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode))
      folders.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : folders) {
    const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    remove_empty_folders(child);
    ::close(child);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// The writer puts back the files of a failed write but keeps the folders it made for them; the target
// was empty, so an import that was rolled back leaves it empty again and ready for another try.
void clear_made_folders(const runtime::ProjectSpace& target) {
  const int root = ::open(target.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return;
  remove_empty_folders(root);
  ::close(root);
}

}  // namespace

std::expected<bool, std::string> is_folder_empty(const runtime::ProjectSpace& target) {
  DIR* listing = ::opendir(target.root.c_str());
  if (listing == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  bool empty = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      empty = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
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
  const bool same = open ? expected_project && open->id == *expected_project : !expected_project;
  if (!same) return refuse_write(std::string(kImportProjectChanged));

  auto empty = is_folder_empty(target);
  if (!empty) return refuse_write(std::move(empty.error()));
  if (!*empty) return refuse_write(std::string(kImportFolderNoLongerEmpty));

  auto written = runtime::write_import_files(target.project_root(), plan, &cancel, sys);
  if (!written) {
    if (!written.error().recovery_required) clear_made_folders(target);
    return std::unexpected(write_failure(written.error()));
  }

  // The files stay written whatever happens below; only the switch to the new project is held back.
  auto summary = runtime::list_project_files(target);
  if (!summary) return refuse_write(std::move(summary.error()));
  if (auto scanned = runtime::scan_project_space(target); !scanned) return refuse_write(std::move(scanned.error()));
  **held = target;
  return ImportWritten{std::move(*summary), std::move(*written)};
}

}  // namespace kovra::app
