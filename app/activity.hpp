// The one exclusive activity slot, and the progress messages that long server work sends on its
// command's channel.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

// The names under which operations take the slot. The slot stores the caller's text unchanged.
inline constexpr std::string_view kActivityCloseApp = "ปิดแอป";
inline constexpr std::string_view kActivityOpenProject = "เปิดโปรเจกต์";
inline constexpr std::string_view kActivitySave = "Save";
inline constexpr std::string_view kActivityPrepareAttachments = "เตรียมข้อมูลไฟล์แนบ";
inline constexpr std::string_view kActivityCheckProject = "ตรวจโปรเจกต์";
inline constexpr std::string_view kActivityRolloverSession = "เปลี่ยน session";
inline constexpr std::string_view kActivityApply = "Apply";
inline constexpr std::string_view kActivityCheckSyntax = "ตรวจ syntax";
inline constexpr std::string_view kActivityCheckTools = "ตรวจเครื่องมือ Build/Test/Run";
inline constexpr std::string_view kActivityRun = "Build/Test/Run";
inline constexpr std::string_view kActivityPickInput = "เลือก input";
inline constexpr std::string_view kActivityCheckProposal = "ตรวจข้อเสนอ";
inline constexpr std::string_view kActivityAttachDropped = "แนบไฟล์ที่ลากมาวาง";
inline constexpr std::string_view kActivityAttachPasted = "แนบไฟล์จากการวาง";
inline constexpr std::string_view kActivityPickEvidence = "เลือกเอกสาร โค้ด หรือรูปภาพ";
inline constexpr std::string_view kActivitySaveOutput = "Save As ผลลัพธ์ไฟล์แนบ";
inline constexpr std::string_view kActivityImportNote = "นำเข้า Short Note";
inline constexpr std::string_view kActivityExportDraft = "ส่งออกต้นร่าง";
inline constexpr std::string_view kActivityImportDraft = "นำเข้าต้นร่าง";

inline constexpr std::string_view kRuntimeNotReady = "Runtime ไม่พร้อม";

// Managed state: the name of the operation in progress, empty when none is.
struct Activity {
  core::Guarded<std::optional<std::string>> slot;
};

// Proof that the caller holds the slot. Copies share the hold (work the holder starts may keep a
// copy); the slot is freed when the last copy is dropped, on whatever thread that happens.
class ActivityGuard {
 public:
  bool holds() const { return hold_ != nullptr; }

 private:
  friend std::expected<ActivityGuard, std::string> begin_activity(const std::shared_ptr<Activity>&,
                                                                  std::string_view);
  struct Hold {
    std::shared_ptr<Activity> activity;
    ~Hold();
  };
  explicit ActivityGuard(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<Hold> hold_;
};

// Takes the slot under name, or fails at once (it never waits) with the text that names the
// operation in progress; a broken lock gives "Runtime ไม่พร้อม".
std::expected<ActivityGuard, std::string> begin_activity(const std::shared_ptr<Activity>& activity,
                                                         std::string_view name);

// {"event":"progress","stage","durationMs","files"}, absent numbers as null.
core::OrderedJson progress_message(std::string_view stage, std::optional<std::uint64_t> duration_ms,
                                   std::optional<std::uint64_t> files);

// Sends one progress message on the command's channel. A page that has gone away does not fail
// the command: the send result is ignored.
void progress_event(const platform::shell::Channel& channel, std::string_view stage,
                    std::optional<std::uint64_t> duration_ms = std::nullopt,
                    std::optional<std::uint64_t> files = std::nullopt);

}  // namespace kovra::app
