// Export of the open Project Space as one raw draft file that the user names in a Save As dialog.
//
// The target must lie outside the project (its folder resolved with links followed, compared with
// the root component by component) and end in ".txt". The draft is written as a temporary file in the
// target's folder, flushed and renamed into place: an existing file is replaced only when the user
// agreed to replace it in the dialog, never a link or a folder, and a failed write leaves no temporary
// file behind. No server request is made; the activity slot is held for the whole command.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/activity.hpp"
#include "app/attached_output/save_as.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

class Api;
struct Projects;

inline constexpr std::string_view kExportTitle = "ส่งออกต้นร่าง เป็นไฟล์ .txt";
inline constexpr std::string_view kExportSuggestedName = "kovra-draft.txt";
inline constexpr std::string_view kExportFilterName = "ต้นร่าง UTF-8";

inline constexpr std::string_view kExportProjectChanged = "โปรเจกต์เปลี่ยน";
inline constexpr std::string_view kExportPickerFailed = "เปิดตัวเลือกบันทึกไฟล์ไม่ได้";
inline constexpr std::string_view kExportChangedDuringPick = "โปรเจกต์เปลี่ยนระหว่างเลือกปลายทาง";
inline constexpr std::string_view kExportInsideProject = "เลือกปลายทางนอกโปรเจกต์ เพื่อไม่เขียนทับไฟล์ต้นฉบับ";
inline constexpr std::string_view kExportInterrupted = "ส่งออกต้นร่างถูกขัดจังหวะ";
inline constexpr std::string_view kExportTxtOnly = "เลือกไฟล์ .txt สำหรับต้นร่าง";
inline constexpr std::string_view kExportOverLink = "ไม่บันทึกทับ link/junction";
// A file that appeared at the target after the dialog, which the user never agreed to replace.
inline constexpr std::string_view kExportTargetAppeared =
    "มีไฟล์ชื่อนี้เกิดขึ้นหลังเลือกปลายทาง ยังไม่ได้บันทึกทับ กรุณาส่งออกใหม่";

struct ExportStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  core::TaskPool& pool = core::task_pool();
};

// The Save As dialog of the export: the chosen target, nothing when cancelled.
std::expected<std::optional<platform::shell::SavedFile>, std::string> pick_export_target(
    const SavePicker& pick);

// Checks the target and writes the text there; nothing or a message.
std::expected<void, std::string> check_export_target(const platform::shell::SavedFile& target,
                                                     std::string_view text);

// Builds the draft of the project and writes it: {"files", "path", "provider_attempts": 0,
// "status": "EXPORTED"}, with "left_out": [{"folder", "path", "reason"}] when the draft leaves
// entries of the project out (raw_draft.hpp's LeftOutEntry); or a message.
std::expected<core::Json, std::string> run_raw_export(const runtime::ProjectSpace& project,
                                                      const platform::shell::SavedFile& target);

// The command: the reply above, JSON null when the dialog was cancelled, or a message.
std::expected<core::Json, std::string> export_raw_project(const ExportStates& states,
                                                          std::string_view project_id,
                                                          const SavePicker& pick);

}  // namespace kovra::app
