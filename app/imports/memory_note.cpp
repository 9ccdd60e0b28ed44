/*
 * Replaces the open project's note with one from a file the user picks. The command takes the
 * activity slot, checks that no request is running, and remembers the project's id across the
 * dialog, because the project lock is not held while the dialog is open. After the same id is
 * confirmed, cached state is dropped and the import runs on the task pool. Messages from the steps
 * are passed up as they are, while a failed pool wait gets a message of its own.
 */
#include "app/imports/memory_note.hpp"

#include <utility>

#include "app/api/api.hpp"
#include "app/api/api_gates.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/dispatcher.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/cancel.hpp"
#include "core/result.hpp"
#include "runtime/memory/memory_import.hpp"

namespace kovra::app {
namespace {

using core::fail;

// Returns a copy of the id and lets go of the lock, so the answer can be out of date once the
// dialog has been open; the caller asks again afterwards.
std::expected<std::string, std::string> open_project_id(Projects& projects) {
  auto held = projects.space.lock();
  if (!held) return fail(kProjectsNotReady);
  if (!**held) return fail(kNoteNoProject);
  return (**held)->id;
}

// Whatever was prepared, granted or handed over for the project refers to the memory being replaced.
std::expected<void, std::string> forget_cached(const NoteImportStates& states,
                                               const std::string& project_id) {
  // The first failure ends the sequence, and what was dropped before it stays dropped.
  if (auto forgot = forget_project_plans(states.plans, project_id); !forgot)
    return fail(error_message_text(forgot.error()));
  if (auto forgot = forget_project_source_authority(states.sources, project_id); !forgot)
    return fail(error_message_text(forgot.error()));
  if (auto taken = take_api_cache_entry(*states.api, project_id); !taken)
    return fail(error_message_text(taken.error()));
  return {};
}

}  // namespace

std::expected<core::Json, std::string> import_memory_note(const NoteImportStates& states,
                                                          const NotePicker& pick) {
  auto activity = begin_activity(states.activity, kActivityImportNote);
  if (!activity) return std::unexpected(std::move(activity.error()));
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  auto project_id = open_project_id(states.projects);
  if (!project_id) return std::unexpected(std::move(project_id.error()));
  // Checked before the dialog, so the user is not asked for a file that has nowhere to go.
  if (!states.api->local_store_root) return fail(kNoteNoStore);

  const platform::shell::OpenFilesDialog dialog{
      std::string(kNoteDialogTitle), {{std::string(kNoteDialogFilter), {"json"}}}, std::nullopt, false};
  auto picked = core::wait_on_pool(states.pool, [&pick, &dialog] { return pick(dialog); });
  if (!picked || !*picked) return fail(kNotePickerFailed);
  // The outer optional is empty on cancel; an empty list is treated the same way, which also keeps
  // `front()` below valid.
  if (!**picked || (**picked)->empty()) return core::Json(nullptr);
  const std::string path = (**picked)->front();

  auto still = open_project_id(states.projects);
  // A slot that cannot be locked keeps its own message; a project closed during the dialog counts
  // as changed.
  if (!still && still.error() == kProjectsNotReady) return fail(kProjectsNotReady);
  if (!still || *still != *project_id) return fail(kProjectChanged);
  // Comes after the second id check, so a cancelled dialog or a changed project leaves the caches
  // alone. An import that fails later does not bring them back.
  if (auto forgot = forget_cached(states, *project_id); !forgot)
    return std::unexpected(std::move(forgot.error()));

  auto imported = core::wait_on_pool(states.pool, [&] {
    return runtime::memory::import_memory_backup(*states.api->local_store_root, *project_id, path,
                                                 core::CancellationToken());
  });
  // This covers the pool wait alone; the import's own error is inside `*imported` and is returned
  // unchanged.
  if (!imported) return fail(kNoteImportInterrupted);
  return std::move(*imported);
}

}  // namespace kovra::app
