// The apply engine on a temporary project: the write through the project writer, its refusals and
// rollback flags, the proposal's consumption and the observations it records.
#include "app/plans/apply_engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/files/testdata/fault_syscalls.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/health/health_check.hpp"

namespace kovra::app {
namespace {

using runtime::testing::FaultSyscalls;
using runtime::testing::Op;

// Both hashes are computed from the texts given, so the entry is consistent in itself and matches
// the disk as long as the file still holds `original`.
PlanFile modify(const std::string& path, const std::string& original, const std::string& content) {
  PlanFile file;
  file.path = path;
  file.original = original;
  file.original_hash = core::sha256_label(original);
  file.content = content;
  file.content_hash = core::sha256_label(content);
  return file;
}

// Gives each test a fresh three-file project, opened as the current Project Space, with its own
// tables and a clock that moves only when told to. The usual path is store_proposal, then job_for,
// then run_apply_job; a test changes the job, the clock or the open project between those steps to
// reach one refusal.
class ApplyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.write("src/a.py", "a = 1\n");
    folder.write("src/b.py", "b = 1\n");
    folder.write("README.md", "# app\n");
    target = *runtime::open_project_root(folder.root().string());
    **projects->space.lock() = target;
  }

  // A proposal the service approved, stored now; with `health`, an AppliedProposal outlives it.
  std::string store_proposal(bool with_health = false, bool check_in_progress = false) {
    Proposal proposal;
    proposal.project_id = target.id;
    proposal.issue_id = "issue-1";
    proposal.workflow = core::Json{{"command", "COMPLETE"}, {"apply_allowed", true}};
    if (with_health) {
      auto health = std::make_shared<runtime::HealthCheck>();
      health->status = "PASSED";
      proposal.health = health;
    }
    auto id = store_new_proposal(*plans, std::move(proposal));
    EXPECT_TRUE(id);
    // The flag is set on the stored entry, after the insert, and keeps the proposal from being
    // pruned at 600 s.
    if (check_in_progress) (**plans->lock()).proposals.at(*id).check_in_progress = true;
    return id.value_or("");
  }

  // Builds the job as the command would, with a plan that changes two files and leaves README.md
  // alone. If the proposal is already gone, job.proposal stays default; the engine still answers
  // kProposalGone, because its lookup comes before the approval check.
  ApplyJob job_for(const std::string& proposal_id) {
    ApplyJob job;
    {
      // The inner scope releases the Plans lock before the job is returned, since the engine takes
      // the same lock itself.
      auto t = plans->lock();
      if (auto it = (**t).proposals.find(proposal_id); it != (**t).proposals.end()) job.proposal = it->second;
    }
    job.plan.proposal_id = proposal_id;
    job.plan.project_id = target.id;
    job.plan.issue_id = "issue-1";
    job.plan.operation = "modify";
    job.plan.files = {modify("src/a.py", "a = 1\n", "a = 2\n"), modify("src/b.py", "b = 1\n", "b = 2\n")};
    job.target = target;
    // Takes the activity slot for this job, so an earlier job must have been run or dropped before
    // the next is built.
    job.activity = *begin_activity(activity, kActivityApply);
    job.plans = plans;
    job.projects = projects;
    job.runs = runs;
    return job;
  }

  std::map<std::string, std::string> files() {
    return {{"src/a.py", folder.read("src/a.py")},
            {"src/b.py", folder.read("src/b.py")},
            {"README.md", folder.read("README.md")}};
  }
  const std::map<std::string, std::string> original = {
      {"src/a.py", "a = 1\n"}, {"src/b.py", "b = 1\n"}, {"README.md", "# app\n"}};

  // Returns copies, so the Runs lock is free again when the caller inspects them. A project with
  // no entry gives an empty list, which is how a test sees that nothing was recorded.
  std::vector<core::Json> observations() {
    auto data = runs->lock();
    auto it = (**data).observations.find(target.id);
    if (it == (**data).observations.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  // Takes the Plans lock for this one expression, so don't call it while a test still holds that
  // lock.
  bool proposal_present(const std::string& id) { return (**plans->lock()).proposals.contains(id); }

  runtime::testing::TempProject folder;
  runtime::ProjectSpace target;
  // Declared before `plans`, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the clock outlives its user.
  core::ManualClock clock;
  std::shared_ptr<Plans> plans = std::make_shared<Plans>(clock);
  std::shared_ptr<Projects> projects = std::make_shared<Projects>();
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
};

void expect_error(const std::expected<ApplyReply, core::ApiError>& result, std::string_view code,
                  std::string_view message, std::string_view outcome) {
  // ASSERT_FALSE leaves only this helper, which keeps error() from being read on a success; the
  // calling test then carries on.
  ASSERT_FALSE(result) << "expected " << message;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().outcome, outcome);
}

TEST_F(ApplyEngineTest, WritesThePlanRecordsTheObservationsAndConsumesTheProposal) {
  const std::string id = store_proposal(true);
  {
    // A plan of the same proposal still in the table goes with it.
    PlanRef other;
    other.plan_id = "plan-x";
    other.proposal_id = id;
    (**plans->lock()).plans.emplace("plan-x", other);
  }
  auto result = run_apply_job(job_for(id));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->files, (std::vector<std::string>{"src/a.py", "src/b.py"}));
  // Compares the dumped text and not a parsed value, because key order and the explicit nulls are
  // part of what is checked.
  EXPECT_EQ(serialize_apply_reply(*result).dump(),
            R"({"sourceCheck":null,"memoryStatus":"NOT_RECORDED","memoryError":null,"status":"APPLIED",)"
            R"("projectId":")" + target.id + R"(","issueId":"issue-1","files":["src/a.py","src/b.py"]})");
  EXPECT_EQ(folder.read("src/a.py"), "a = 2\n");
  EXPECT_EQ(folder.read("src/b.py"), "b = 2\n");
  EXPECT_EQ(folder.read("README.md"), "# app\n");

  // The apply observation comes first and the source observation second. Both describe the project
  // after the write, hence the equal snapshot hashes.
  const auto recorded = observations();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].value("source_check_status", ""), "PENDING");
  EXPECT_EQ(recorded[0].at("after_snapshot_hash"), recorded[1].at("after_snapshot_hash"));

  EXPECT_FALSE(proposal_present(id));
  // This lock is held to the end of the test, so proposal_present has to be called before it.
  auto t = plans->lock();
  EXPECT_TRUE((**t).plans.empty());
  ASSERT_TRUE((**t).applied.contains(id));
  EXPECT_TRUE((**t).applied.at(id).apply_succeeded);
  // The job was dropped: the activity slot is free again.
  EXPECT_TRUE(begin_activity(activity, "test"));
}

TEST_F(ApplyEngineTest, ASecondApplyOfTheSameProposalIsRefusedAndWritesNothing) {
  const std::string id = store_proposal();
  ASSERT_TRUE(run_apply_job(job_for(id)));
  // With the originals back on disk, the plan would match the files again, so the refusal below
  // can come only from the consumed proposal, and an unwanted write would show as "a = 2".
  folder.write("src/a.py", "a = 1\n");
  folder.write("src/b.py", "b = 1\n");
  expect_error(run_apply_job(job_for(id)), "APPLY_PLAN_INVALID", kProposalGone, "not_sent");
  EXPECT_EQ(files(), original);
  // Without a health result no applied record is kept.
  EXPECT_TRUE((**plans->lock()).applied.empty());
}

// Covers both sides of the age limit. The clock is advanced after each job is built, so the
// proposal is live when copied and ages only before the engine looks it up.
TEST_F(ApplyEngineTest, AProposalOf599SecondsIsAppliedOneOf600IsRefused) {
  const std::string young = store_proposal();
  clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(run_apply_job(job_for(young)));

  folder.write("src/a.py", "a = 1\n");
  folder.write("src/b.py", "b = 1\n");
  const std::string held = store_proposal(false, true);  // a health check holds it: kept, not applied
  ApplyJob job = job_for(held);
  clock.advance(std::chrono::seconds(600));
  expect_error(run_apply_job(std::move(job)), "APPLY_PLAN_INVALID", kProposalGone, "not_sent");
  EXPECT_EQ(files(), original);
  EXPECT_TRUE(proposal_present(held));  // untouched: it lives on to 1,900 s

  // Unlike `held`, this proposal has no check in progress, so nothing exempts it from pruning; the
  // caller gets the same error either way.
  const std::string old = store_proposal();
  ApplyJob late = job_for(old);
  clock.advance(std::chrono::seconds(600));
  expect_error(run_apply_job(std::move(late)), "APPLY_PLAN_INVALID", kProposalGone, "not_sent");
  EXPECT_EQ(files(), original);
}

TEST_F(ApplyEngineTest, AWriterFaultRollsBackWithItsFlags) {
  // Stored with a health result so that the failed apply leaves an applied record, whose
  // apply_succeeded must then be false.
  const std::string id = store_proposal(true);
  FaultSyscalls sys;
  sys.fail(Op::kRename, 2);  // the second file's rename fails; the first is put back
  ApplyJob job = job_for(id);
  job.syscalls = &sys;
  auto result = run_apply_job(std::move(job));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "APPLY_WRITE_FAILED");
  EXPECT_EQ(result.error().outcome, "rolled_back");
  // The body is optional; value_or turns a missing one into a null value, which fails the
  // comparison instead of being dereferenced.
  EXPECT_EQ(result.error().body.value_or(core::Json()), (core::Json{{"rollback_completed", true}, {"recovery_required", false}}));
  EXPECT_EQ(files(), original);
  // A failed write returns before the recorders are reached.
  EXPECT_TRUE(observations().empty());
  EXPECT_FALSE(proposal_present(id));
  EXPECT_FALSE((**plans->lock()).applied.at(id).apply_succeeded);
}

// The file contents are not compared here: once restoring fails, the first file may keep its new
// text, and the flags are what tells the caller. The proposal is consumed even so.
TEST_F(ApplyEngineTest, AFailingRollbackIsRecoveryRequired) {
  const std::string id = store_proposal();
  FaultSyscalls sys;
  sys.fail(Op::kRename, 2, 1000);  // the second rename fails, and so does every restore
  ApplyJob job = job_for(id);
  job.syscalls = &sys;
  auto result = run_apply_job(std::move(job));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "APPLY_WRITE_FAILED");
  EXPECT_EQ(result.error().outcome, "recovery_required");
  EXPECT_EQ(result.error().body.value_or(core::Json()), (core::Json{{"rollback_completed", false}, {"recovery_required", true}}));
  EXPECT_FALSE(proposal_present(id));
}

// The engine itself does not look at the token. The job passes the lookup, the approval and the
// project check, and the writer then stops before its first change, so the proposal is spent
// although nothing was written.
TEST_F(ApplyEngineTest, ACancelBeforeTheWriteWritesNothing) {
  const std::string id = store_proposal();
  ApplyJob job = job_for(id);
  job.cancel.cancel();
  auto result = run_apply_job(std::move(job));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "APPLY_WRITE_FAILED");
  EXPECT_EQ(result.error().message, "ยกเลิก Apply ก่อนเขียนไฟล์");
  EXPECT_EQ(result.error().outcome, "rolled_back");
  EXPECT_EQ(result.error().body.value_or(core::Json()), (core::Json{{"rollback_completed", true}, {"recovery_required", false}}));
  EXPECT_EQ(files(), original);
  EXPECT_FALSE(proposal_present(id));
}

TEST_F(ApplyEngineTest, ProjectSpaceClosedOrReplacedBetweenPrepareAndApply) {
  const std::string id = store_proposal();
  ApplyJob job = job_for(id);
  // The arrow reaches through the guard, so reset() empties the stored project and not the lock;
  // the guard itself is released at the end of the statement.
  projects->space.lock().value()->reset();
  expect_error(run_apply_job(std::move(job)), "INVALID_INPUT", kProjectChanged, "not_sent");
  EXPECT_EQ(files(), original);
  EXPECT_FALSE(proposal_present(id));

  runtime::testing::TempProject other;
  other.write("x.py", "x = 1\n");
  **projects->space.lock() = *runtime::open_project_root(other.root().string());
  // The new proposal still carries the first project's id while another project is open, so this
  // time the id comparison refuses it, not the emptiness test.
  const std::string second = store_proposal();
  expect_error(run_apply_job(job_for(second)), "INVALID_INPUT", kProjectChanged, "not_sent");
  EXPECT_EQ(files(), original);
}

TEST_F(ApplyEngineTest, AnUnapprovedProposalIsConsumedWithoutAWrite) {
  const std::string id = store_proposal();
  ApplyJob job = job_for(id);
  // Only the job's copy is changed and the stored proposal stays approved, which shows that the
  // engine judges the copy it was handed.
  job.proposal.workflow = core::Json{{"command", "COMPLETE"}, {"apply_allowed", false}};
  auto result = run_apply_job(std::move(job));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVER_WORKFLOW_REQUIRED");
  EXPECT_EQ(result.error().outcome, "not_written");
  EXPECT_EQ(files(), original);
  EXPECT_FALSE(proposal_present(id));
}

// Sixteen records are stored one second apart, at 0 to 15 s, and the apply follows at 16 s. The
// table is full, so "applied-0" with the lowest stored_at makes way and the count stays at 16.
TEST_F(ApplyEngineTest, TheSeventeenthAppliedRecordReplacesTheEarliest) {
  std::string first;
  for (int i = 0; i < 16; ++i) {
    Proposal p;
    p.project_id = "project-" + std::to_string(i);
    p.health = std::make_shared<runtime::HealthCheck>();
    AppliedProposal record{nullptr, p.health, p.project_id, clock.now(), true};
    const std::string key = "applied-" + std::to_string(i);
    if (i == 0) first = key;
    (**plans->lock()).applied.emplace(key, record);
    clock.advance(std::chrono::seconds(1));
  }
  // The health result is needed: without it the engine keeps no applied record and would evict
  // nothing.
  const std::string id = store_proposal(true);
  ASSERT_TRUE(run_apply_job(job_for(id)));
  auto t = plans->lock();
  EXPECT_EQ((**t).applied.size(), 16u);
  EXPECT_FALSE((**t).applied.contains(first));
  EXPECT_TRUE((**t).applied.contains(id));
}

}  // namespace
}  // namespace kovra::app
