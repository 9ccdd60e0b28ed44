// `apply_mutation_plan`, the command with which the page applies a plan the user
// inspected in the Diff. It admits the request (exclusive "internal:apply-plan") under the activity
// "Apply", takes the plan, re-checks the service's approval and the result permission, asks the
// service for a fresh apply plan and refuses one that differs from the inspected plan, prepares the
// memory record, keeps the retained draft, runs the apply engine on the blocking pool, records the
// applied change and has the service check the saved sources with the draft. Progress goes to the
// command's channel as {stage, message}: "validate", "write", "source_check".
#pragma once
#include <expected>
#include <memory>
#include <string_view>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/plans/apply_engine.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/api_error.hpp"
#include "core/tasks.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

inline constexpr std::string_view kApplyRoute = "internal:apply-plan";
inline constexpr std::string_view kApplyValidateMessage = "Kovra กำลังตรวจสิทธิ์และต้นฉบับอีกครั้ง…";
inline constexpr std::string_view kApplyWriteMessage = "กำลังตรวจ hash ล็อกไฟล์ และเขียนตามแผน…";
inline constexpr std::string_view kApplySourceCheckMessage =
    "บันทึกไฟล์ครบแล้ว กำลังตรวจ syntax จากร่างและเทียบ hash ไฟล์จริง…";
inline constexpr std::string_view kApplyPlanChanged = "แผนเปลี่ยนจาก Diff ที่ตรวจ ยังไม่เขียนไฟล์ กรุณาส่งคำขอใหม่";
inline constexpr std::string_view kApplyRetentionChanged = "Retention plan เปลี่ยนจาก Diff ยังไม่เขียนไฟล์";
inline constexpr std::string_view kApplyInterrupted = "Apply ถูกขัดจังหวะ กรุณาตรวจ Project Space ก่อนทำงานต่อ";
inline constexpr std::string_view kSourceCheckIncompletePrefix = "บันทึกไฟล์แล้ว แต่ตรวจ syntax ยังไม่สำเร็จ: ";

struct ApplyStates {
  std::shared_ptr<Api> api;
  std::shared_ptr<Plans> plans;
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Runs> runs;
  std::shared_ptr<Activity> activity;
  core::TaskPool& pool = core::task_pool();  // the blocking pool the engine runs on
};

// The ApplyReply (status "APPLIED", or "CANCELLED" for a request cancelled before the service was
// asked), or the ApiError of the first failing step.
std::expected<ApplyReply, core::ApiError> apply_mutation_plan(const ApplyStates& states,
                                                              std::string_view request_id,
                                                              std::string_view plan_id,
                                                              const platform::shell::Channel& channel);

}  // namespace kovra::app
