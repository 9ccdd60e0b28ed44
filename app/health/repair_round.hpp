// The health round of a chat turn's proposal: a fixed conversation with the service's workflow route
// "/v1/desktop/workflow/decide" that decides, before the user sees the proposal as ready to apply,
// whether it is healthy. "INITIAL" after the service's apply plan was fetched and checked; on "CHECK"
// the proposal is built and tested on a temporary copy and reported with "AFTER_CHECK"; the verdict may
// order one repair ("REPAIR": the repair stream, then "REPAIRED" and "AFTER_REPAIR_CHECK" with a retest
// that may replace the proposal). There is one repair per turn and nothing goes back a stage.
//
// Every outcome is written into the turn reply (desktop_health, desktop_memory_policy and the
// desktop_repair_* members); an error of the round never fails the turn: the chat turn folds it into
// the reply (fold_repair_failure). Nothing is written to the project. The round runs on the turn's
// task, one exchange at a time; the checks run on the pool and read a stop flag that the turn's
// cancellation raises. Plans is locked only inside each Plans operation.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/api/settings.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "platform/shell/confirm_dialog.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

inline constexpr std::string_view kWorkflowCommandUnsupported = "Server workflow command ไม่รองรับ";
inline constexpr std::string_view kHealthStatusIncomplete = "Server health status ไม่ครบ";
inline constexpr std::string_view kHealthMessageIncomplete = "Server health message ไม่ครบ";
inline constexpr std::string_view kRepairStreamRoute = "/v1/health/repair/stream";
inline constexpr std::string_view kRepairReceiptMismatch = "Server repair evidence receipt ไม่ตรงผลที่รายงาน";
inline constexpr std::string_view kRepairStreamFailed = "AI แก้ไขไม่สำเร็จในรอบที่อนุญาต กรุณาแก้ข้อความแล้วส่งใหม่";
inline constexpr std::string_view kRepairRefusedByService = "Kovra ปฏิเสธผลแก้ไขรอบเดียว ไม่มีไฟล์ถูกเขียน";
inline constexpr std::string_view kBrokerStoppedBeforeRepair = "Source broker หยุดก่อนรอบแก้ไขเสร็จ";
inline constexpr std::string_view kRepairNotPublished = "Server ไม่สั่งเผยแพร่ข้อเสนอรอบแก้ไข";
// The three ways a repair that the service answered still leaves the checked proposal in place; each is
// reported as desktop_repair_error {code, message} and the round ends with success.
inline constexpr std::string_view kRepairScopeChangedCode = "HEALTH_REPAIR_SCOPE_CHANGED";
inline constexpr std::string_view kRepairScopeChanged = "รอบแก้ไขเพิ่มไฟล์นอกข้อเสนอเดิม ไม่มีไฟล์ถูกเขียน";
inline constexpr std::string_view kRepairIncompleteCode = "HEALTH_REPAIR_INCOMPLETE";
inline constexpr std::string_view kRepairIncomplete = "รอบแก้ไขไม่ครบทุกไฟล์ของข้อเสนอ ไม่มีไฟล์ถูกเขียน";
inline constexpr std::string_view kRepairNotPassedCode = "HEALTH_REPAIR_NOT_PASSED";
inline constexpr std::string_view kRepairNotPassed = "ตรวจซ้ำหลังแก้ไขยังไม่ผ่าน ไม่มีไฟล์ถูกเขียน";

// The yes/no consent dialog of a check, shown from the check's pool thread.
using RepairConsentDialog =
    std::function<std::expected<bool, std::string>(const platform::shell::ConfirmDialog&)>;

// What the chat turn hands its round. Everything is borrowed from the turn and outlives the round.
struct RepairTurn {
  const api::ApiClient& client;
  const Settings& settings;
  const core::CancellationToken& cancel;  // the turn's
  bool fixture = false;                   // the Api state's self-test flag: no dialog, fixture keys
  std::string request_id;                 // the turn's entry in the active-request table
  std::shared_ptr<Api> api;
  Projects& projects;
  Plans& plans;
  std::shared_ptr<Runs> runs;
  std::shared_ptr<Activity> activity;
  const core::Json& turn_request;  // the body the turn streamed (its keys already wiped)
  const platform::shell::Channel& channel;
  RepairConsentDialog ask_consent;  // none: every consent question answers "not allowed"
};

// The round for the proposal the turn stored under proposal_id; `reply` is the turn reply, which the
// round reads ("answer", "turn_usage") and extends, or replaces with the repaired result.
std::expected<void, core::ApiError> run_health_repair(const RepairTurn& turn, const std::string& proposal_id,
                                                      core::Json& reply);

// The chat turn's handling of a failed round: desktop_memory_policy null, then desktop_repair_error
// {"message"} when the reply has a non-null desktop_health, else desktop_health {"status":
// "NOT_CHECKED", "message"}.
void fold_repair_failure(core::Json& reply, const core::ApiError& error);

}  // namespace kovra::app
