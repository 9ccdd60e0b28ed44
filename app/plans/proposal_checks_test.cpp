// Workflow binding, Apply approval (with a real project for the files-changed case),
// plan permission and the repair round.
#include "app/plans/proposal_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/sources.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/health/health_check.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Carries no source context, workflow or health result, so each test adds just the parts its case
// depends on.
Proposal make_proposal() {
  Proposal p;
  p.project_id = "project-1";
  p.issue_id = "issue-1";
  p.answer = "the proposed answer";
  p.confirmed_intent = Json{{"action", "MODIFY_BEHAVIOR"}};
  return p;
}

// The ids and the hash are taken from p at the time of the call, so p must have its final project
// id, issue id and answer first; the record does not follow later changes.
Json good_workflow(const Proposal& p) {
  return Json{{"authority", "SERVER_DESKTOP_WORKFLOW"},
              {"schema_version", 1},
              {"project_id", p.project_id},
              {"issue_id", p.issue_id},
              {"proposal_hash", core::sha256_label(p.answer)},
              {"command", "COMPLETE"},
              {"apply_allowed", true}};
}

// The defaults fit plan_invalid; other codes and outcomes are passed in. The first assertion
// leaves this helper before error() is read on a success, but the calling test carries on. Status
// and body must be empty, since these refusals are made locally and carry no service answer.
template <typename T>
void expect_error(const std::expected<T, core::ApiError>& got, std::string_view message,
                  std::string_view code = "APPLY_PLAN_INVALID", std::string_view outcome = "not_sent") {
  ASSERT_FALSE(got.has_value()) << "expected " << message;
  EXPECT_EQ(got.error().code, code);
  EXPECT_EQ(got.error().message, message);
  EXPECT_EQ(got.error().outcome, outcome);
  EXPECT_FALSE(got.error().status.has_value());
  EXPECT_FALSE(got.error().body.has_value());
}

// Each refused row spoils one member of an otherwise good record, so a failure points to the
// comparison of that member.
TEST(WorkflowMatchesProposal, TheTableOfBindings) {
  const Proposal base = make_proposal();
  struct Case {
    const char* name;
    const char* key;
    Json value;
  };
  // The first seven characters are the "sha256:" label. They are cut off so that only the hex
  // digits are raised, then put back in lower case. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  const std::string upper_hash = "sha256:" + [&] {
    std::string hex = core::sha256_label(base.answer).substr(7);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  // The 1.0 row is stored as a float and the "1" row as text, so both fail on type though they
  // look like the right version.
  const Case refused[] = {
      {"schema 1.0", "schema_version", Json(1.0)},
      {"schema 2", "schema_version", Json(2)},
      {"schema text", "schema_version", Json("1")},
      {"authority", "authority", Json("SERVER_DESKTOP_AUTHORITY")},
      {"project", "project_id", Json("project-2")},
      {"issue", "issue_id", Json("issue-2")},
      {"upper-case hash", "proposal_hash", Json(upper_hash)},
      {"bare hex", "proposal_hash", Json(core::sha256_hex(base.answer))},
      {"absent hash", "proposal_hash", Json(nullptr)},
  };
  for (const Case& c : refused) {
    // A fresh copy for each row keeps one row's workflow from reaching the next.
    Proposal p = base;
    // Set beforehand so that the checks below can tell an untouched workflow from one that was
    // cleared or overwritten.
    p.workflow = Json{{"earlier", true}};
    Json record = good_workflow(p);
    // A null value in the table means that the key is removed, which tests an absent member and
    // not one that is present but null.
    if (c.value.is_null()) {
      record.erase(c.key);
    } else {
      record[c.key] = c.value;
    }
    expect_error(check_workflow_matches_proposal(p, record), kWorkflowMismatch);
    ASSERT_TRUE(p.workflow.has_value()) << c.name;
    EXPECT_EQ(*p.workflow, (Json{{"earlier", true}})) << c.name << ": the earlier workflow stays";
  }
  // The accepted case starts without a workflow, so the record found afterwards can only come from
  // this call.
  Proposal p = base;
  ASSERT_TRUE(check_workflow_matches_proposal(p, good_workflow(p)).has_value());
  EXPECT_EQ(*p.workflow, good_workflow(p));
}

TEST(ProposalWorkflow, StoredInTheCacheOnlyWhileLive) {
  core::ManualClock clock;
  Plans plans(clock);
  auto id = store_new_proposal(plans, make_proposal());
  ASSERT_TRUE(id.has_value());
  // A copy of the cached proposal. It is used only to build records; what was stored is read back
  // from the cache by id.
  const Proposal p = *get_live_proposal(plans, *id);
  Json wrong = good_workflow(p);
  wrong["issue_id"] = "other";
  expect_error(check_proposal_workflow(plans, *id, wrong), kWorkflowMismatch);
  // Reading the cache again shows that the refused record left nothing behind.
  EXPECT_FALSE(get_live_proposal(plans, *id)->workflow.has_value());
  ASSERT_TRUE(check_proposal_workflow(plans, *id, good_workflow(p)).has_value());
  EXPECT_EQ(*get_live_proposal(plans, *id)->workflow, good_workflow(p));
  expect_error(check_proposal_workflow(plans, "no-such-id", good_workflow(p)), kProposalExpiredShort);
  // The clock has not moved since the proposal was stored, so its age is now exactly 600 seconds,
  // which already counts as expired. The record is still a matching one, so age alone causes the
  // refusal.
  clock.advance(std::chrono::seconds(600));
  expect_error(check_proposal_workflow(plans, *id, good_workflow(p)), kProposalExpiredShort);
}

TEST(ServerApplyApproval, CompleteAndAllowedOnly) {
  Proposal p = make_proposal();
  // No workflow has been bound yet, which is refused in the same way as a workflow that does not
  // approve.
  expect_error(require_server_apply_approval(p), kApplyNotApproved, "SERVER_WORKFLOW_REQUIRED",
               "not_written");
  // Each pair has one acceptable half and one wrong half: another command, false, the text "true",
  // the number 1, or the command in lower case. Both members therefore have to be right, in type
  // as well as value.
  for (const auto& [command, allowed] : {std::pair<Json, Json>{"CONTINUE", true},
                                         {"COMPLETE", false},
                                         {"COMPLETE", Json("true")},
                                         {"COMPLETE", 1},
                                         {"complete", true}}) {
    // Rebuilt for each pair, so that only the two members set below differ from a good record.
    p.workflow = good_workflow(p);
    (*p.workflow)["command"] = command;
    (*p.workflow)["apply_allowed"] = allowed;
    expect_error(require_server_apply_approval(p), kApplyNotApproved, "SERVER_WORKFLOW_REQUIRED",
                 "not_written");
  }
  p.workflow = good_workflow(p);
  // This proposal has no source context, so going on to the scan would be refused; success shows
  // that the check returned before it.
  EXPECT_TRUE(require_server_apply_approval(p).has_value()) << "never health-checked: no scan";
  // A health result is now present but without hashes, which must be treated like no health result
  // at all.
  p.health = std::make_shared<runtime::HealthCheck>(runtime::health_not_checked("x"));
  EXPECT_TRUE(require_server_apply_approval(p).has_value()) << "empty maps: no scan";
}

// A real project: the turn's context records it, the health check recorded its files.
class ProjectProposal : public ::testing::Test {
 protected:
  // The order matters: the files exist before the project is opened, the project is open before
  // the context is taken, and the project id is set before the workflow copies it.
  void SetUp() override {
    project_.write("app.py", "print(1)\n");
    project_.write("src/util.py", "X = 1\n");
    auto space = runtime::open_project_root(project_.root().string());
    ASSERT_TRUE(space.has_value()) << space.error();
    **projects_.space.lock() = *space;
    auto context = scan_project_sources(origin_, projects_, Json{{"project_id", space->id}}, false);
    ASSERT_TRUE(context.has_value()) << context.error().message;
    proposal_ = make_proposal();
    // Replaces the id from make_proposal with that of the opened project, which is also the id the
    // context was made for.
    proposal_.project_id = space->id;
    proposal_.stored_at = clock_.now();
    proposal_.source_context = std::make_shared<const SourceContext>(*context);
    proposal_.workflow = good_workflow(proposal_);
    auto health = std::make_shared<runtime::HealthCheck>();
    health->status = "PASSED";
    // Hashes of the exact bytes written above, newline included, under paths relative to the
    // project root with forward slashes. A difference in either would make the untouched project
    // look changed.
    health->original_hashes = {{"app.py", core::sha256_label("print(1)\n")},
                               {"src/util.py", core::sha256_label("X = 1\n")}};
    health->source_hashes = health->original_hashes;
    proposal_.health = health;
  }
  runtime::testing::TempProject project_;
  Projects projects_;
  Proposal proposal_;
  core::ManualClock clock_;
  const std::string origin_ = "https://kovra.example";
};

// The baseline for the three tests that follow: the same proposal passes as long as nothing on
// disk is touched.
TEST_F(ProjectProposal, ApprovalHoldsWhileFilesAreAsChecked) {
  EXPECT_TRUE(require_server_apply_approval(proposal_).has_value());
}

// The set of paths stays the same here; only the hash of one of them differs.
TEST_F(ProjectProposal, EditingAFileAfterTheCheckBlocksApply) {
  project_.write("app.py", "print(2)\n");
  expect_error(require_server_apply_approval(proposal_), kFilesChangedAfterCheck);
}

// Both recorded files keep their hashes. The extra path alone makes the maps differ.
TEST_F(ProjectProposal, AddingAFileAfterTheCheckBlocksApply) {
  project_.write("src/new.py", "Y = 2\n");
  expect_error(require_server_apply_approval(proposal_), kFilesChangedAfterCheck);
}

// The remaining file still matches, so this fails only because a recorded path is missing from the
// scan.
TEST_F(ProjectProposal, DeletingAFileAfterTheCheckBlocksApply) {
  std::filesystem::remove(project_.path("src/util.py"));
  expect_error(require_server_apply_approval(proposal_), kFilesChangedAfterCheck);
}

// The same edit as above passes here, because without a health result there are no hashes to
// compare with.
TEST_F(ProjectProposal, WithoutHealthHashesAnEditDoesNotBlock) {
  proposal_.health.reset();
  project_.write("app.py", "print(2)\n");
  EXPECT_TRUE(require_server_apply_approval(proposal_).has_value());
}

TEST_F(ProjectProposal, NoProjectSpaceTargetForTheRescan) {
  // The proposal holds its context as const, so the test edits a copy and swaps it in. Workflow
  // and health hashes stay good, which lets the call get as far as looking up the project.
  SourceContext context = *proposal_.source_context;
  context.project_space.reset();
  proposal_.source_context = std::make_shared<const SourceContext>(context);
  expect_error(require_server_apply_approval(proposal_), kOpenProjectBeforeApply, "SOURCE_CONTEXT_INVALID");
}

TEST_F(ProjectProposal, PlanPermission) {
  EXPECT_TRUE(check_plan_permission(proposal_, projects_, origin_, clock_).has_value());
  EXPECT_EQ(plan_permission_binding(proposal_), (Json{{"project_id", proposal_.project_id}}));
  // Run before the clock moves, so the proposal is still live and the foreign origin is what gets
  // refused.
  expect_error(check_plan_permission(proposal_, projects_, "https://other.example", clock_),
               kProjectOrConnectionChanged, "SOURCE_CONTEXT_INVALID");
  // Pins the edge of the lifetime: at 599 seconds the proposal is live, and one second later, at
  // 600, it is expired.
  clock_.advance(std::chrono::seconds(599));
  EXPECT_TRUE(check_plan_permission(proposal_, projects_, origin_, clock_).has_value());
  clock_.advance(std::chrono::seconds(1));
  expect_error(check_plan_permission(proposal_, projects_, origin_, clock_), kProposalExpired);
  // The age is still 600 seconds, yet a running check keeps the proposal live, so a long check
  // does not lose it.
  proposal_.check_in_progress = true;
  EXPECT_TRUE(check_plan_permission(proposal_, projects_, origin_, clock_).has_value());
}

TEST_F(ProjectProposal, PlanPermissionWithAResultGrantRescans) {
  SourceContext context = *proposal_.source_context;
  auto grant = std::make_shared<ResultPermission>();
  // Granted at the current time for 60 seconds, and the clock does not move in this test, so the
  // later refusal comes from the file edit and not from an expired grant.
  grant->granted_at = clock_.now();
  grant->lifetime = std::chrono::milliseconds(60'000);
  context.result_permission = grant;
  proposal_.source_context = std::make_shared<const SourceContext>(context);
  // Passing first shows that the grant itself is valid for this project and origin.
  EXPECT_TRUE(check_plan_permission(proposal_, projects_, origin_, clock_).has_value());
  project_.write("app.py", "print(3)\n");
  expect_error(check_plan_permission(proposal_, projects_, origin_, clock_),
               "ไฟล์หรือรายชื่อไฟล์เปลี่ยนจากคำขอเดิม สิทธิ์ผลลัพธ์นี้ใช้ไม่ได้", "SOURCE_CONTEXT_INVALID");
}

TEST(PlanPermissionNoProject, AContextWithoutProjectSpaceTarget) {
  core::ManualClock clock;
  Projects projects;  // nothing open, and the context recorded nothing open
  Proposal p = make_proposal();
  p.stored_at = clock.now();
  // The context exists and its origin and project id match, so what remains to be refused is the
  // absent Project Space, not an absent context.
  auto context = std::make_shared<SourceContext>();
  context->project_id = p.project_id;
  context->origin = "https://kovra.example";
  p.source_context = context;
  expect_error(check_plan_permission(p, projects, "https://kovra.example", clock), kOpenFolderBeforePlan);
}

TEST(RepairRound, AcceptedAsANewProposalValue) {
  core::ManualClock clock;
  // Given a workflow, a health result, a preview and a check mark so that the test can see them
  // dropped.
  Proposal p = make_proposal();
  p.workflow = good_workflow(p);
  p.health = std::make_shared<runtime::HealthCheck>();
  p.health_preview = PlanRef{};
  p.check_in_progress = true;
  // Moves the clock on, so that a fresh stored_at differs from the time at which the clock began.
  clock.advance(std::chrono::seconds(42));
  // Both texts are exactly at their limits and must be accepted; the last two cases below add one
  // byte to each.
  const std::string issue(128, 'i');
  const std::string answer(1'500'000, 'a');
  auto repaired =
      accept_repair_round(p, Json{{"server_error", nullptr}, {"issue_id", issue}, {"answer", answer}}, clock);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_EQ(repaired->issue_id, issue);
  EXPECT_EQ(repaired->answer, answer);
  EXPECT_EQ(repaired->stored_at, clock.now());
  EXPECT_FALSE(repaired->health);
  EXPECT_FALSE(repaired->workflow.has_value());
  EXPECT_FALSE(repaired->health_preview.has_value());
  EXPECT_EQ(repaired->project_id, p.project_id);
  EXPECT_EQ(repaired->confirmed_intent, p.confirmed_intent);

  // False is not null, so it refuses just as an error text does.
  expect_error(accept_repair_round(p, Json{{"server_error", false}, {"issue_id", "i"}, {"answer", "a"}}),
               kRepairRefused);
  expect_error(accept_repair_round(p, Json{{"server_error", "x"}, {"issue_id", "i"}, {"answer", "a"}}),
               kRepairRefused);
  // An empty text, a number and an absent answer all end in the same refusal, because each fails
  // to give a non-empty text.
  expect_error(accept_repair_round(p, Json{{"issue_id", ""}, {"answer", "a"}}), kPlanContractIncomplete);
  expect_error(accept_repair_round(p, Json{{"issue_id", 1}, {"answer", "a"}}), kPlanContractIncomplete);
  expect_error(accept_repair_round(p, Json{{"issue_id", "i"}}), kPlanContractIncomplete);
  expect_error(accept_repair_round(p, Json{{"issue_id", issue + "i"}, {"answer", "a"}}), kRepairTooLarge);
  expect_error(accept_repair_round(p, Json{{"issue_id", "i"}, {"answer", answer + "a"}}), kRepairTooLarge);
}

}  // namespace
}  // namespace kovra::app
