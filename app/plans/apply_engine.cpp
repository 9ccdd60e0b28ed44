/*
 * Carries out an approved plan in one pass: find the live proposal, check its approval, write the
 * files, note the changed project, then retire the proposal. run_apply_job owns the job and hands
 * it down by reference to run_apply_plan and write_under_projects. The locks are scoped guards, so
 * a return on an error path releases them too. Results travel back as std::expected, with the
 * writer's failures turned into ApiErrors on the way.
 */
#include "app/plans/apply_engine.hpp"

#include <algorithm>
#include <utility>

#include "app/plans/cache/plan_files.hpp"
#include "app/plans/proposal_checks.hpp"
#include "runtime/files/writer.hpp"

namespace kovra::app {
namespace {

core::ApiError invalid_input(std::string_view message) {
  return core::ApiError::create("INVALID_INPUT", std::string(message), core::kOutcomeNotSent);
}

// The outcome follows recovery_required alone. A cancel before the first write therefore also
// reads "rolled_back", with rollback_completed true, although no file was touched.
core::ApiError write_failed(const runtime::WriteError& error) {
  core::ApiError failure = core::ApiError::create(std::string(kApplyWriteFailed), error.message,
                                                  error.recovery_required ? "recovery_required" : "rolled_back");
  failure.body = core::Json{{"rollback_completed", error.rolled_back},
                            {"recovery_required", error.recovery_required}};
  return failure;
}

// The write and its observations, under the Projects lock (taken while Plans is held, the one order in
// which the two are ever taken): the open project must still be the plan's.
std::expected<ApplyReply, core::ApiError> write_under_projects(ApplyJob& job) {
  auto projects = job.projects->space.lock();
  if (!projects) return std::unexpected(invalid_input(kProjectsNotReady));
  // The emptiness test must come first: with no project open there is no id to compare.
  if (!**projects || (**projects)->id != job.plan.project_id) {
    return std::unexpected(invalid_input(kProjectChanged));
  }
  const std::vector<runtime::PlanFile> files = to_writer_files(job.plan.files);
  auto written = job.syscalls != nullptr
                     ? runtime::apply_plan_files(job.target.project_root(), files, &job.cancel, *job.syscalls)
                     : runtime::apply_plan_files(job.target.project_root(), files, &job.cancel);
  if (!written) return std::unexpected(write_failed(written.error()));

  // Failures of the observations never turn a successful write into an error.
  const auto manifest = [&job]() -> std::expected<std::vector<runtime::FileHash>, std::string> {
    auto scan = runtime::scan_project_space(job.target);
    if (!scan) return std::unexpected(std::move(scan.error()));
    return std::move(scan->manifest);
  };
  (void)record_apply_observation(*job.runs, job.target.id, manifest);
  (void)record_source_observation(*job.runs, job.target.id, "PENDING", manifest);

  ApplyReply reply;
  reply.project_id = job.plan.project_id;
  reply.issue_id = job.plan.issue_id;
  reply.files = std::move(*written);
  return reply;
}

}  // namespace

// The ordered type keeps insertion order, so the order of these assignments is the order of the
// output. The array is created explicitly so that an empty file list gives [] and not null.
core::OrderedJson serialize_apply_reply(const ApplyReply& reply) {
  core::OrderedJson out = core::OrderedJson::object();
  out["sourceCheck"] = reply.source_check ? core::to_ordered(*reply.source_check) : core::OrderedJson(nullptr);
  out["memoryStatus"] = reply.memory_status;
  out["memoryError"] = reply.memory_error ? core::OrderedJson(*reply.memory_error) : core::OrderedJson(nullptr);
  out["status"] = reply.status;
  out["projectId"] = reply.project_id;
  out["issueId"] = reply.issue_id;
  core::OrderedJson files = core::OrderedJson::array();
  for (const std::string& file : reply.files) files.push_back(file);
  out["files"] = std::move(files);
  return out;
}

std::expected<ApplyReply, core::ApiError> run_apply_plan(Plans& plans, std::string_view proposal_id,
                                                         ApplyJob& job) {
  auto tables = plans.lock();
  if (!tables) return std::unexpected(plan_invalid(kProposalCacheNotReady));
  PlanTables& t = **tables;
  prune_expired_proposals(t, plans.clock().now());
  const std::string id(proposal_id);
  auto found = t.proposals.find(id);
  // Pruning leaves an expired proposal in the table while a health check holds it, so the age is
  // tested again. At 599 s, 599 > 599 is false and the apply goes on; at 600 s it is refused and
  // the entry stays.
  if (found == t.proposals.end() || age_seconds(found->second.stored_at, plans.clock().now()) > kApplyMaxAgeSeconds) {
    return std::unexpected(plan_invalid(kProposalGone));
  }

  // The lambda turns both failure paths into a value, so that neither can return past the
  // consumption below.
  std::expected<ApplyReply, core::ApiError> result = [&]() -> std::expected<ApplyReply, core::ApiError> {
    if (auto approved = require_server_apply_approval(job.proposal); !approved) {
      return std::unexpected(std::move(approved.error()));
    }
    return write_under_projects(job);
  }();

  // Consumed whatever the result: a second Apply needs a new proposal from the service.
  const Proposal& proposal = found->second;
  if (proposal.health) {
    AppliedProposal applied{proposal.source_context, proposal.health, proposal.project_id, plans.clock().now(),
                            result.has_value()};
    // Room is made before the insert, so the table stays within its limit: of 16 records the
    // earliest goes, and this one makes 16 again.
    if (t.applied.size() >= kMaxAppliedProposals) {
      auto earliest = std::ranges::min_element(
          t.applied, [](const auto& a, const auto& b) { return a.second.stored_at < b.second.stored_at; });
      if (earliest != t.applied.end()) t.applied.erase(earliest);
    }
    t.applied.insert_or_assign(id, std::move(applied));
  }
  t.proposals.erase(found);
  // Plans sit in their own table and name their proposal by id, so they must be removed separately
  // or they would outlive it.
  std::erase_if(t.plans, [&](const auto& entry) { return entry.second.proposal_id == id; });
  return result;
}

std::expected<ApplyReply, core::ApiError> run_apply_job(ApplyJob job) {
  std::shared_ptr<Plans> plans = job.plans;
  const std::string proposal_id = job.plan.proposal_id;
  return run_apply_plan(*plans, proposal_id, job);
}

}  // namespace kovra::app
