// The ways a user attaches files to the next chat message: picked in the open-file dialog, pasted
// from the clipboard's file list, dropped on the window, or sent by the page as buffers. Each reads
// and checks the files by the evidence rules, merges them into the one draft and answers the
// draft's update; each holds the activity slot while it works, and every failure leaves the draft as
// it was. The dialog, the clipboard and the file reads run on the task pool; no lock is held across
// them, and a Project Space that changed meanwhile refuses the attach.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "app/evidence/drafts.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "platform/shell/file_dialogs.hpp"
#include "runtime/evidence/evidence_files.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kPickEvidenceTitle = "แนบเอกสาร/โค้ด 1 ไฟล์ และภาพไม่เกิน 3 ไฟล์";
inline constexpr std::string_view kAttachCount = "แนบข้อความ/โค้ด1ไฟล์และภาพ3ไฟล์";
inline constexpr std::string_view kPickFailed = "เลือก Evidence ไม่ได้";
inline constexpr std::string_view kReadInterrupted = "อ่านไฟล์แนบถูกขัดจังหวะ";
inline constexpr std::string_view kClipboardNotReady = "Clipboard ไม่พร้อม ลองวางใหม่";
inline constexpr std::string_view kClipboardBadName = "ชื่อไฟล์ใน Clipboard ไม่ถูกต้อง";
inline constexpr std::string_view kClipboardFailed = "อ่าน Clipboard ไม่สำเร็จ";
inline constexpr std::string_view kProjectChangedWhilePicking = "โปรเจกต์เปลี่ยนระหว่างเลือก";
inline constexpr std::string_view kProjectChangedWhileAttaching = "โปรเจกต์เปลี่ยนระหว่างแนบไฟล์";
inline constexpr std::size_t kMaxAttachFiles = 4;
inline constexpr std::string_view kEvidenceEvent = "chat-evidence-update";

struct AttachStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  Drafts& drafts;
  core::TaskPool& pool = core::task_pool();
};

// The dialog (nullopt: cancelled) and the clipboard's file URIs; a failure value is a dialog or a
// clipboard that could not answer. Both are called on the task pool.
using FilesPicker = std::function<std::expected<std::optional<std::vector<std::string>>, std::string>(
    const platform::shell::OpenFilesDialog&)>;
using ClipboardReader = std::function<std::expected<std::vector<std::string>, std::string>()>;

// The open-file dialog of a pick: its title, the four filters and the open project's root as start.
platform::shell::OpenFilesDialog evidence_dialog(const std::optional<runtime::ProjectSpace>& project);

// Each answers the draft's update; pick and paste answer null for a cancelled dialog or a clipboard
// without files.
std::expected<core::OrderedJson, std::string> pick_chat_evidence(const AttachStates& states,
                                                                 const FilesPicker& pick);
std::expected<core::OrderedJson, std::string> paste_chat_evidence(const AttachStates& states,
                                                                  const ClipboardReader& read_clipboard);
std::expected<core::OrderedJson, std::string> attach_dropped_files(const AttachStates& states,
                                                                   const std::vector<std::string>& paths);
std::expected<core::OrderedJson, std::string> attach_chat_buffers(
    const AttachStates& states, std::vector<runtime::evidence::Buffer> buffers);

// The "files" argument: objects {"name","data"} with exactly those keys, or [name, data] pairs; data
// is an array of byte values. A message says what is wrong.
std::expected<std::vector<runtime::evidence::Buffer>, std::string> decode_buffers(const core::Json& files);

// The payload of the second "chat-evidence-update" of a drop: {"selected": update} or {"error": text}.
core::OrderedJson dropped_files_payload(const std::expected<core::OrderedJson, std::string>& outcome);

// Registers the six evidence commands.
void register_evidence_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
