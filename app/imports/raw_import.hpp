// Import of a raw draft file as a new project in an empty folder, with the service's authorisation.
//
// The desktop never reads the inside of a draft: it checks that the picked file is plain UTF-8 of at
// most 1,000,000 bytes, sends the text to the service to prepare and then to commit, checks each
// record against what was sent, and writes exactly the commit record's files, new files only, into a
// folder that is empty (hidden entries count) when chosen, again before the commit and again just
// before the write. Until the write nothing is written anywhere. When the write succeeds the folder is
// the open Project Space.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/shell/file_dialogs.hpp"

namespace kovra::app {

class Api;
class Plans;
struct Projects;
class Runs;
class Sources;

inline constexpr std::string_view kRawImportTag = "internal:raw-import";
inline constexpr std::string_view kRawImportPrepareRoute = "/v1/desktop/import-raw/prepare";
inline constexpr std::string_view kRawImportCommitRoute = "/v1/desktop/import-raw/commit";

inline constexpr std::string_view kPickDraftTitle = "นำเข้าต้นร่าง";
inline constexpr std::string_view kPickDraftFilter = "Raw plan";
inline constexpr std::string_view kPickImportFolderTitle = "เลือกโฟลเดอร์โปรเจกต์ที่ว่างสำหรับนำเข้าต้นร่าง";

inline constexpr std::string_view kImportFilePickerFailed = "เปิดตัวเลือกไฟล์ไม่ได้";
inline constexpr std::string_view kImportReadFailed = "อ่านไฟล์ดิบไม่สำเร็จ";
inline constexpr std::string_view kImportFolderPickerFailed = "เปิดตัวเลือกโฟลเดอร์ไม่ได้";
inline constexpr std::string_view kImportFolderNotEmpty = "โฟลเดอร์ต้องว่าง รวมทั้งไม่มีไฟล์ซ่อน จะไม่เขียนทับโปรเจกต์เดิม";
inline constexpr std::string_view kImportFolderChanged = "โฟลเดอร์เปลี่ยนระหว่างตรวจ ยังไม่เขียนไฟล์";
inline constexpr std::string_view kImportPlanChanged = "แผนนำเข้าเปลี่ยน ยังไม่เขียนไฟล์";
inline constexpr std::string_view kImportWriteInterrupted = "การนำเข้าถูกขัดจังหวะ กรุณาตรวจโฟลเดอร์";

// The window's dialogs as the import uses them: the open-file dialog (a failure value when it could
// not be shown) and the folder dialog (nothing when cancelled). Both are called on the task pool.
struct ImportDialogs {
  std::function<std::expected<std::optional<std::vector<std::string>>, std::string>(
      const platform::shell::OpenFilesDialog&)>
      pick_files;
  std::function<std::optional<std::string>(const std::string& title)> pick_folder;
};

struct ImportStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  Plans& plans;
  Sources& sources;
  Runs& runs;
  core::TaskPool& pool = core::task_pool();
};

// The draft file the user picks ("นำเข้าต้นร่าง", one "txt" filter), or nothing when cancelled.
std::expected<std::optional<std::string>, std::string> pick_raw_plan_file(const ImportDialogs& dialogs);
// The folder the user picks for the new project, or nothing when cancelled.
std::optional<std::string> pick_empty_import_folder(const ImportDialogs& dialogs);

// The command: {"files", "project", "provider_attempts": 0, "status": "IMPORTED"}, JSON null when a
// dialog was cancelled, or the error record.
std::expected<core::Json, core::ApiError> import_raw_project(const ImportStates& states,
                                                             const ImportDialogs& dialogs);

}  // namespace kovra::app
