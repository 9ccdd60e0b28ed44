// The Short Note import command: the user picks the note.json of another memory store (or of another
// project of this one) and it becomes the open project's Short Note, with what it refers to; the
// previous note is backed up first. The open project is checked before and after the dialog, the
// project's cached server state is dropped once a file was chosen, and the import runs on the task
// pool. The activity slot is held throughout. No screen of the page calls it.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/shell/file_dialogs.hpp"

namespace kovra::app {

class Api;
class Plans;
struct Projects;
class Sources;

inline constexpr std::string_view kNoteDialogTitle =
    "นำเข้า ShortNote/<project>/note.json — สำรองปลายทางก่อนแทนที่";
inline constexpr std::string_view kNoteDialogFilter = "Short Note";
inline constexpr std::string_view kNoteNoProject = "เลือกโปรเจกต์ก่อนนำเข้า";
inline constexpr std::string_view kNoteNoStore = "Memory store ไม่พร้อมในโหมดนี้";
inline constexpr std::string_view kNotePickerFailed = "เลือกไฟล์ไม่ได้";
inline constexpr std::string_view kNoteImportInterrupted = "Import ถูกขัดจังหวะ";

struct NoteImportStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  Plans& plans;
  Sources& sources;
  core::TaskPool& pool = core::task_pool();
};

// The open-file dialog, called on the task pool: the chosen files, nothing when cancelled, or a
// failure value when it could not be shown.
using NotePicker = std::function<std::expected<std::optional<std::vector<std::string>>, std::string>(
    const platform::shell::OpenFilesDialog&)>;

// The import's result (runtime/memory/memory_import.hpp), JSON null when the dialog was cancelled, or
// a message.
std::expected<core::Json, std::string> import_memory_note(const NoteImportStates& states,
                                                          const NotePicker& pick);

}  // namespace kovra::app
