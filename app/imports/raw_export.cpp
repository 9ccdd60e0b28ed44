/*
 * Saves the open project's draft as a .txt file where the user chooses. The export takes the
 * activity slot, checks the open project before and after the dialog, and refuses a destination
 * inside the project. Building and writing then run as one task on the pool, and the draft is
 * complete in memory before the destination folder is touched. The file is written under a
 * temporary name in that folder, flushed and renamed into place, so a failed write leaves an
 * earlier draft as it was.
 */
#include "app/imports/raw_export.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "app/api/api_gates.hpp"
#include "app/imports/raw_draft.hpp"
#include "app/projects/projects.hpp"
#include "core/random_name.hpp"
#include "core/result.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/no_replace.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::app {
namespace {

namespace stdfs = std::filesystem;

using core::fail;
std::unexpected<std::string> export_system_error(int error) {
  return std::unexpected(std::string(std::strerror(error)));
}

// A copy of the open project when it is still `project_id`; `changed` otherwise.
std::expected<runtime::ProjectSpace, std::string> open_project_named(Projects& projects,
                                                                     std::string_view project_id,
                                                                     std::string_view changed) {
  auto held = projects.space.lock();
  if (!held) return fail(kProjectsNotReady);
  if (!**held || (**held)->id != project_id) return fail(changed);
  return ***held;
}

// True when `folder` is `root` or lies below it, compared component by component.
bool is_within(const stdfs::path& folder, const stdfs::path& root) {
  // `root` contains `folder` when all its components are used up without a difference. With root
  // /a/b, the folders /a/b and /a/b/c pass, while /a/bc stops at "b" against "bc" and /a ends too
  // early; a plain string prefix would wrongly accept /a/bc.
  auto [in_root, in_folder] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  (void)in_folder;
  return in_root == root.end();
}

std::string temporary_name() { return ".tmp" + core::random_letters_and_digits(6); }

bool write_all(int fd, std::string_view bytes) {
  return platform::fs::write_all(platform::fs::real_syscalls(), fd, bytes).has_value();
}

// A new temporary file in the folder: its name and open descriptor, or the system's error.
std::expected<std::pair<std::string, platform::fs::UniqueFd>, int> create_temporary(int folder) {
  // Only a name already taken is worth another try with new random characters; other errors return
  // at once. After 16 taken names the caller gets `EEXIST`.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = temporary_name();
    // `O_EXCL` makes the call fail on an existing entry, a link included, so another program's
    // file is not opened or cut short.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{std::move(name), platform::fs::UniqueFd(fd)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace

// The outer layer is a dialog that failed and the inner optional is one the user cancelled;
// `export_raw_project` answers the two differently.
std::expected<std::optional<platform::shell::SavedFile>, std::string> pick_export_target(
    const SavePicker& pick) {
  platform::shell::SaveFileDialog dialog{std::string(kExportTitle), std::string(kExportFilterName), "txt",
                                         std::string(kExportSuggestedName)};
  dialog.ask_replace = true;
  return pick(dialog);
}

// Checks the target and also writes it: `text` goes to a temporary file next to the target, is
// flushed, and then takes the target's name. On failure after the temporary file is made, an
// attempt is made to remove it.
std::expected<void, std::string> check_export_target(const platform::shell::SavedFile& target,
                                                     std::string_view text) {
  const stdfs::path path(target.path);
  const std::string name = path.filename().string();
  const auto extension = file_extension(name);
  // The ending is compared without regard to ASCII case, so "draft.TXT" passes, while a name
  // without an extension is refused.
  if (!extension || differs_ignoring_ascii_case(*extension, "txt")) return fail(kExportTxtOnly);

  struct stat existing {};
  // `lstat` looks at the link itself and not at its target. A failure is passed over, since a
  // target that does not exist yet is the ordinary case.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) return fail(kExportOverLink);
    if (S_ISDIR(existing.st_mode)) return fail(kDraftPlainFileOnly);
  }
  // A bare "draft.txt" has no parent path, and the root directory is its own parent.
  if (!path.has_parent_path() || path.parent_path() == path) return fail(kNoDestinationFolder);

  // The later calls work relative to this descriptor, so the temporary file and the rename stay in
  // one folder even if its path is renamed or replaced meanwhile.
  const int opened = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return export_system_error(errno);
  const platform::fs::UniqueFd folder(opened);
  auto temporary = create_temporary(folder.get());
  if (!temporary) return export_system_error(temporary.error());
  auto& [temp_name, file] = *temporary;
  // The flush comes before the rename, so that the final name does not point to content still
  // waiting to reach the disk.
  if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
    // Saved first because `unlinkat` may overwrite `errno`.
    const int error = errno;
    ::unlinkat(folder.get(), temp_name.c_str(), 0);
    return export_system_error(error);
  }
  // Replacing is what the user agreed to in the dialog; a file that appeared afterwards is kept.
  std::expected<void, int> moved;
  // Without the user's agreement the rename must fail on an existing target; a plain `renameat`
  // would replace it silently.
  if (!target.replace_confirmed) {
    moved = platform::fs::rename_no_replace(platform::fs::real_syscalls(), folder.get(), temp_name.c_str(),
                                            folder.get(), name.c_str());
  } else if (::renameat(folder.get(), temp_name.c_str(), folder.get(), name.c_str()) != 0) {
    moved = std::unexpected(errno);
  }
  if (!moved) {
    const int error = moved.error();
    ::unlinkat(folder.get(), temp_name.c_str(), 0);
    // A target that turned up since the dialog gets its own message, not the system's text.
    if (error == EEXIST) return fail(kExportTargetAppeared);
    return export_system_error(error);
  }
  // An `O_PATH` descriptor cannot be flushed, so the folder is opened again for reading. The flush
  // makes the rename itself durable; its result is ignored because the file is already in place.
  const int flush = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (flush >= 0) {
    ::fsync(flush);
    ::close(flush);
  }
  return {};
}

std::expected<core::Json, std::string> run_raw_export(const runtime::ProjectSpace& project,
                                                      const platform::shell::SavedFile& target) {
  // Built first, so a project that is empty, changing or too large for a draft is refused with no
  // file created.
  auto draft = build_raw_export(project);
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (auto written = check_export_target(target, draft->text); !written)
    return std::unexpected(std::move(written.error()));
  core::Json reply{
      {"files", draft->files}, {"path", target.path}, {"provider_attempts", 0}, {"status", "EXPORTED"}};
  // What the draft does not carry is named, so that the count of files is not read as the project.
  if (!draft->left_out.empty()) {
    core::Json left_out = core::Json::array();
    for (const LeftOutEntry& entry : draft->left_out)
      left_out.push_back({{"folder", entry.folder}, {"path", entry.path}, {"reason", entry.reason}});
    // The member is present only when something was left out, so a reader of the reply must allow
    // for its absence.
    reply["left_out"] = std::move(left_out);
  }
  return reply;
}

std::expected<core::Json, std::string> export_raw_project(const ExportStates& states,
                                                          std::string_view project_id,
                                                          const SavePicker& pick) {
  // The local keeps the activity until the function returns, through the dialog and the export.
  auto activity = begin_activity(states.activity, kActivityExportDraft);
  if (!activity) return std::unexpected(std::move(activity.error()));
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  // Only the check matters here; the copy used for the export is taken after the dialog, when the
  // project may have changed.
  if (auto before = open_project_named(states.projects, project_id, kExportProjectChanged); !before)
    return std::unexpected(std::move(before.error()));

  auto chosen = core::wait_on_pool(states.pool, [&pick] { return pick_export_target(pick); });
  if (!chosen || !*chosen) return fail(kExportPickerFailed);
  // A cancelled dialog is a normal answer, JSON null, and not an error.
  if (!**chosen) return core::Json(nullptr);
  const platform::shell::SavedFile target = ***chosen;

  // This copy is what the export works on. The lock is not held from here on, so a later switch of
  // project does not alter which folder is exported.
  auto project = open_project_named(states.projects, project_id, kExportChangedDuringPick);
  if (!project) return std::unexpected(std::move(project.error()));
  const stdfs::path path(target.path);
  if (!path.has_parent_path() || path.parent_path() == path) return fail(kNoDestinationFolder);
  std::error_code error;
  // Resolves links and "..", so a path that leads into the project by a detour is compared by its
  // real place. The folder must exist for this to succeed.
  const stdfs::path folder = stdfs::canonical(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // A .txt saved inside the project would alter the very folder the draft is made from.
  if (is_within(folder, stdfs::path(project->root))) return fail(kExportInsideProject);

  auto exported =
      core::wait_on_pool(states.pool, [&project, &target] { return run_raw_export(*project, target); });
  // Stands for a pool wait that failed; errors from the export itself are in the inner result and
  // pass through below.
  if (!exported) return fail(kExportInterrupted);
  return std::move(*exported);
}

}  // namespace kovra::app
