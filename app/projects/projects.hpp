// The Project Space commands: open a folder as the project, list it again, read one file and save
// one edited file, with the `Projects` state that holds the open Project Space.
//
// `Projects` is locked only to copy, compare or replace the record; every scan, read, write and wait
// works on a copy, so a long scan never holds it and a read or save that started before an open
// finishes on the project it copied. Opening and saving take the activity slot; listing and reading
// take none and run at any time.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/project_followers.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/scan/project_scan.hpp"
#include "runtime/scan/unsent_sources.hpp"

namespace kovra::app {

class Dispatcher;
struct AppStates;

struct Projects {
  core::Guarded<std::optional<runtime::ProjectSpace>> space;
};

inline constexpr std::string_view kPickerTitle = "เปิด Project Space";
inline constexpr std::string_view kPickerFailed = "เปิดหน้าต่างเลือกโฟลเดอร์ไม่ได้";
inline constexpr std::string_view kScanFailed = "สแกนโปรเจกต์ไม่สำเร็จ";
inline constexpr std::string_view kSnapshotHashMissing = "Saved source snapshot missing";
inline constexpr std::string_view kProjectsNotUsable = "Project Space ไม่พร้อมใช้งาน";
inline constexpr std::string_view kProjectsNotReady = "Project Space ไม่พร้อม";
inline constexpr std::string_view kNoProject = "กรุณาเลือกโปรเจกต์";
inline constexpr std::string_view kProjectChanged = "Project Space เปลี่ยนแล้ว";
inline constexpr std::string_view kReadFailed = "อ่านไฟล์ไม่สำเร็จ";
inline constexpr std::string_view kSaveInterrupted = "Save ถูกขัดจังหวะ กรุณาตรวจไฟล์ก่อนทำต่อ";
// What a refusal of the project's steps names as not started, in the summary the panel is given.
inline constexpr std::string_view kProjectSteps = "Build/Test/Run";

// The folder dialog: the chosen folder, or nothing when the user cancelled. It is called on the task
// pool; the real one hands the dialog to the main thread and waits for it. An exception from it
// counts as a dialog that ended without a result.
using FolderPicker = std::function<std::optional<std::string>()>;

// The states the commands work on. The Api state may be absent when it could not be built; the
// commands that need it then answer with its "not ready" message. What the other families keep
// per project hears of opens, checks and writes through the followers.
struct ProjectCommandStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  ProjectFollowers followers;
  core::TaskPool& pool = core::task_pool();
};

// A listing of the project with what its scan could not send to a source check
// (runtime/scan/unsent_sources.hpp), so that what is shown as not checked is what the files are now,
// and why no step of it may start where it lies (runtime/process/surroundings.hpp), so that the panel
// says so from the moment the project is opened rather than at a press.
struct ListedProject {
  runtime::ProjectSummary summary;
  std::vector<runtime::UnsentSource> unchecked;
  std::optional<std::string> steps_refused;
};

// Why no step of the project at `root` may start where it lies, or nothing.
std::optional<std::string> steps_refused_for(const std::string& root);

// {"id","name","root","files":[{"path","bytes","modifiedNs"}],"scanLimited"} in this order, and with a
// scan's list "uncheckedFiles":[{"path","kind","reason","built"}] and "stepsRefused" (the refusal text,
// or null) last.
core::OrderedJson summary_to_ordered_json(const runtime::ProjectSummary& summary);
core::OrderedJson summary_to_ordered_json(const ListedProject& listed);
// The same members in ascending key order (files' members too), as the reply of an open.
core::Json summary_to_json(const runtime::ProjectSummary& summary);
core::Json summary_to_json(const ListedProject& listed);
// {"path","content","contentHash"} in this order.
core::OrderedJson project_file_to_json(const runtime::ProjectFile& file);

// The open: the summary with an optional "sourceCheck" member, or nothing when the user cancelled
// the dialog. The held project is replaced only at the very end, after every check passed.
std::expected<std::optional<core::Json>, std::string> open_project(const ProjectCommandStates& states,
                                                                   const FolderPicker& pick_folder);

std::expected<ListedProject, std::string> rescan_project(const ProjectCommandStates& states);

std::expected<runtime::ProjectFile, std::string> read_project_file(const ProjectCommandStates& states,
                                                                   const std::string& project_id,
                                                                   const std::string& path);

struct SaveRequest {
  std::string project_id;
  std::string path;
  std::string expected_hash;
  std::string content;
  // The id under which the page may cancel the save (cancel_api_request), as it cancels an Apply; a
  // save without one cannot be cancelled (app/api/save_admission.hpp).
  std::optional<std::string> request_id;
};

std::expected<runtime::ProjectFile, std::string> save_project_file(const ProjectCommandStates& states,
                                                                   const SaveRequest& request);

// The followers of the project commands for one set of managed states (built by the assembly).
using ProjectFollowersOf = std::function<ProjectFollowers(AppStates& states)>;

// Registers open_project, rescan_project, read_project_file and save_project_file.
void register_project_commands(Dispatcher& dispatcher, ProjectFollowersOf followers_of);

}  // namespace kovra::app
