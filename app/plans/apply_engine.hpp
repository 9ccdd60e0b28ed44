// The apply engine, the one step that writes an approved plan into the user's project.
//
// Inside one hold of the Plans lock it checks once more that the proposal is still live (younger than
// 600 s) and approved and that the same Project Space is open, writes the plan's files through the
// project writer with its rollback (the Plans and Projects locks held for the whole write), records
// the runtime observations of the changed project, and consumes the proposal, so that a proposal is
// applied at most once. Lock order: Plans, then Projects, then Runs (the observation recorders).
// Nothing is persisted here: there is no journal.
//
// It blocks (file work under the locks): run it on the blocking pool only, as run_apply_job.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "platform/fs/syscalls.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kProposalGone = "ข้อเสนอถูกแทนที่หรือหมดอายุ";
inline constexpr std::string_view kApplyWriteFailed = "APPLY_WRITE_FAILED";
inline constexpr long long kApplyMaxAgeSeconds = 599;

// The reply of `apply_mutation_plan` and the engine's success value.
struct ApplyReply {
  std::optional<core::Json> source_check;  // the engine leaves it empty
  std::string memory_status = "NOT_RECORDED";
  std::optional<std::string> memory_error;
  std::string status = "APPLIED";
  std::string project_id;
  std::string issue_id;
  std::vector<std::string> files;  // written, in plan order
};

// {sourceCheck, memoryStatus, memoryError, status, projectId, issueId, files} in this order; absent
// values as null.
core::OrderedJson serialize_apply_reply(const ApplyReply& reply);

// What the apply command moves into the blocking task.
struct ApplyJob {
  Proposal proposal;  // the copy take_plan_for_apply returned
  PlanRef plan;       // the plan taken for Apply
  runtime::ProjectSpace target;  // the proposal's Project Space scan target
  std::optional<ActivityGuard> activity;  // "Apply"; freed when the job is dropped
  std::shared_ptr<Plans> plans;
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Runs> runs;
  core::CancellationToken cancel;  // the admitted request's token, observed by the writer
  // The writer's system-call seam; only tests set it.
  platform::fs::Syscalls* syscalls = nullptr;
};

// The engine. Failures: "APPLY_PLAN_INVALID" ("Proposal cache ไม่พร้อม", "ข้อเสนอถูกแทนที่หรือหมดอายุ",
// outcome "not_sent", nothing changed beyond the pruning); the approval check's error; "INVALID_INPUT"
// "Project Space ไม่พร้อม" / "Project Space เปลี่ยนแล้ว"; "APPLY_WRITE_FAILED" with the writer's message,
// outcome "rolled_back" or "recovery_required" and body {rollback_completed, recovery_required}.
// Past the lookup the proposal and its plans are consumed whatever the result.
std::expected<ApplyReply, core::ApiError> run_apply_plan(Plans& plans, std::string_view proposal_id,
                                                         ApplyJob& job);

// The blocking task body: runs the engine for the job's plan, then drops the job (and with it the
// activity slot, the handles and the token).
std::expected<ApplyReply, core::ApiError> run_apply_job(ApplyJob job);

}  // namespace kovra::app
