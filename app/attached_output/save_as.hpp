// Save As of an attached output: the user names a brand-new file with the source's extension, and
// the output is written there once, through a temporary file in the same folder that is moved into
// place with a rename that never replaces anything. The chosen folder is resolved once (links above
// it lead where the user meant), then the folders from it up to "/" are held open and checked (no
// links) while the file is made; nothing is built or run.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "app/attached_output/outputs.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/shell/file_dialogs.hpp"

namespace kovra::app {

class Api;
class Dispatcher;
struct Projects;

inline constexpr std::string_view kSaveAsTitle = "Save As — สร้างไฟล์ผลลัพธ์ใหม่";
inline constexpr std::string_view kSaveAsFilterName = "ไฟล์ผลลัพธ์";
inline constexpr std::string_view kOutputNoExtension = "ไฟล์ผลลัพธ์ไม่มีนามสกุล";
inline constexpr std::string_view kSaveDialogFailed = "เปิด Save As ไม่สำเร็จ";
inline constexpr std::string_view kSaveChatChanged = "แชทเปลี่ยนระหว่าง Save As";
inline constexpr std::string_view kSaveInterruptedOutput = "Save As ถูกขัดจังหวะ";
inline constexpr std::string_view kChooseNewName = "เลือกชื่อไฟล์ใหม่และนามสกุลเดียวกับต้นฉบับ";
inline constexpr std::string_view kNoDestinationFolder = "ไม่มีโฟลเดอร์ปลายทาง";
inline constexpr std::string_view kFolderNotReady = "โฟลเดอร์ปลายทางไม่พร้อม";
inline constexpr std::string_view kFolderIsLink = "Save As ไม่ใช้โฟลเดอร์ลิงก์หรือ reparse point";
inline constexpr std::string_view kFolderLockFailed = "ล็อกโฟลเดอร์ Save As ไม่สำเร็จ";
inline constexpr std::string_view kFolderChanged = "โฟลเดอร์เปลี่ยนระหว่าง Save As";
inline constexpr std::string_view kFolderBecameLink = "โฟลเดอร์ Save As เปลี่ยนเป็นลิงก์";
inline constexpr std::string_view kDestinationExists = "ไฟล์นี้มีอยู่แล้ว เลือกชื่อใหม่เพื่อไม่ทับต้นฉบับ";
inline constexpr std::string_view kTempFileFailed = "สร้างไฟล์ชั่วคราวไม่ได้";
inline constexpr std::string_view kWriteOutputFailed = "บันทึกไฟล์ผลลัพธ์ไม่ได้";
inline constexpr std::string_view kNoOverwrite = "ไม่สร้างไฟล์ทับไฟล์เดิม กรุณาเลือกชื่อใหม่";

// True when the name begins with a dot.
bool is_hidden_name(std::string_view name);
// True when the lengths differ or a byte differs after ASCII case folding.
bool differs_ignoring_ascii_case(std::string_view a, std::string_view b);
// The extension of a file name (after its last dot); none without a dot or when the only dot leads.
std::optional<std::string> file_extension(std::string_view name);

// Open descriptors of a destination's folder chain, the destination's own folder first.
struct SaveFolderChain {
  std::vector<platform::fs::UniqueFd> folders;
};
std::expected<SaveFolderChain, std::string> lock_save_folder_chain(const std::string& folder);

// Writes the output as a new file at destination: {"build_test_executed","content_hash",
// "original_unchanged","path","status":"SAVED"}, or a message. Blocks.
std::expected<core::Json, std::string> save_attached_output_file(const AttachedOutput& output,
                                                                 const std::string& destination);

// The Save As dialog: the chosen path, nothing when the user cancelled, or a failure value when the
// dialog could not be shown. Called on the task pool.
using SavePicker = std::function<std::expected<std::optional<platform::shell::SavedFile>, std::string>(
    const platform::shell::SaveFileDialog&)>;

struct OutputCommandStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  Outputs& outputs;
  core::TaskPool& pool = core::task_pool();
};

std::expected<core::OrderedJson, std::string> inspect_attached_output(const OutputCommandStates& states,
                                                                      std::string_view id);
std::expected<core::Json, std::string> save_attached_output(const OutputCommandStates& states,
                                                            std::string_view id, const SavePicker& pick);

void register_output_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
