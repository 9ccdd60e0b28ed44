// pick_runtime_input: the user chooses the file whose content is to be the standard input of a
// later Run. The choice is remembered in the registry's run input table under a fresh input id,
// which the page hands to the run start; a project keeps only its latest choice, and the table holds
// the choices of at most 8 projects. The file may lie anywhere; it is not read here.
//
// The dialog runs on the task pool (the window shell hands it to the main thread) while the activity
// slot is held; no lock is held across it. In the self-test modes there is no dialog: the choice is
// "input-ไทย.txt" in the project root.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/tasks.hpp"
#include "platform/shell/file_dialogs.hpp"
#include "runtime/runs/records.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kPickInputTitle = "เลือก input สำหรับ Run";
inline constexpr std::string_view kFixtureInputName = "input-ไทย.txt";
inline constexpr std::string_view kPickInputFailed = "เลือก input ไม่สำเร็จ";
inline constexpr std::string_view kInputNotFound = "ไม่พบไฟล์ input";
inline constexpr std::string_view kInputNotAFile = "Input ต้องเป็นไฟล์";
inline constexpr std::string_view kInputTableFull = "รายการ input เต็ม";
inline constexpr std::size_t kMaxPickedInputs = 8;

// The window's open-file dialog: the chosen paths, nothing when the user cancelled, or a failure
// value when the dialog could not be shown. Called on the task pool.
using InputFilePicker = std::function<std::expected<std::optional<std::vector<std::string>>, std::string>(
    const platform::shell::OpenFilesDialog&)>;

struct InputPickerStates {
  Projects& projects;
  Runs& runs;
  std::shared_ptr<Activity> activity;
  bool fixture = false;  // the Api state serves a self-test fixture
  core::TaskPool& pool = core::task_pool();
};

// One file, no filters, starting in the project root.
platform::shell::OpenFilesDialog input_file_dialog(const std::string& root);

// The chosen path, or nothing when the user cancelled; "เลือก input ไม่สำเร็จ" when the dialog could
// not answer. In fixture mode no dialog: the root joined with "input-ไทย.txt".
std::expected<std::optional<std::string>, std::string> pick_input_file(const std::string& root, bool fixture,
                                                                       const InputFilePicker& pick);

// Drops the project's earlier choices and keeps the canonical path under a new input id, which it
// returns; "รายการ input เต็ม" when 8 other projects hold choices, "Runtime ไม่พร้อม" for a broken
// lock. A refusal changes nothing.
std::expected<std::string, std::string> remember_picked_input(Runs& runs, std::string_view project_id,
                                                              std::string path);

// The input id and file name of the choice, nothing when the user cancelled, or a message.
std::expected<std::optional<runtime::runs::PickedRunInput>, std::string> pick_runtime_input(
    const InputPickerStates& states, std::string_view project_id, const InputFilePicker& pick);

void register_input_picker_command(Dispatcher& dispatcher);

}  // namespace kovra::app
