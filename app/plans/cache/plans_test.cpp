/*
 * Drives the cache on a clock moved by hand, so the limits of 600 and 1,900 seconds are met to the
 * second without waiting. The helpers `store` and `store_plan` go through the ordinary operations,
 * and a few tests write into the tables directly to set up states those operations would refuse or
 * do not produce. Such a block must end, and with it its hold on the lock, before the next cache
 * operation, which takes the same lock itself. Refusals are compared by their full text, because
 * several differ in nothing else.
 */
#include "app/plans/cache/plans.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"

namespace kovra::app {
namespace {

using std::chrono::seconds;

// Written out here instead of shared with the cache, so a changed text makes a test fail.
constexpr std::string_view kGone = "ข้อเสนอนี้หมดอายุหรือถูกแทนที่ กรุณาส่งคำขอใหม่";
constexpr std::string_view kReplacedOrExpired = "ข้อเสนอถูกแทนที่หรือหมดอายุ";
constexpr std::string_view kPlanSpent = "แผนนี้ถูกใช้แล้วหรือหมดอายุ กรุณาเปิด Diff ใหม่";

// Leaves the stored time at its default: the store step sets it, and tests that bypass that step
// must set it themselves.
Proposal make_proposal(std::string project_id, std::string issue_id = "issue-1") {
  Proposal proposal;
  proposal.project_id = std::move(project_id);
  proposal.issue_id = std::move(issue_id);
  proposal.answer = "proposed answer";
  // The integer schema version matters to the repair test, which swaps it for a float.
  proposal.confirmed_intent = core::Json{{"action", "MODIFY_BEHAVIOR"}, {"schema_version", 2}};
  return proposal;
}

// Carries no plan id and no write mark, as a caller's plan does before store_prepared_plan sets
// both. The ids come from the proposal, so the preview checks pass unless a test changes one.
PlanRef make_plan(const std::string& proposal_id, const Proposal& proposal) {
  PlanRef plan;
  plan.proposal_id = proposal_id;
  plan.project_id = proposal.project_id;
  plan.issue_id = proposal.issue_id;
  plan.manifest_hash = "sha256:" + std::string(64, 'a');
  plan.files.push_back(PlanFile{"src/app.py", "old", "new", "sha256:" + std::string(64, 'b'),
                                "sha256:" + std::string(64, 'c')});
  plan.retention = core::Json{{"keep", true}};
  plan.operation = "modify";
  return plan;
}

// Stands in for the writer's validator where the test is about the cache and not about the files.
const PlanFilesValidator kAcceptAll = [](const std::vector<PlanFile>&) -> std::expected<void, std::string> {
  return {};
};

// Besides code and text it checks that the outcome is "not_sent" and that status and body are
// absent, since these refusals arise before any exchange with the service.
template <typename T>
void expect_plans_error(const std::expected<T, core::ApiError>& result, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().code, "APPLY_PLAN_INVALID");
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().outcome, "not_sent");
  EXPECT_FALSE(result.error().status.has_value());
  EXPECT_FALSE(result.error().body.has_value());
}

std::string store(Plans& plans, Proposal proposal) {
  auto id = store_new_proposal(plans, std::move(proposal));
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
  // Falls back to an empty id on failure, so the test reports the error and carries on instead of
  // reading an absent value.
  return id.value_or("");
}

// Reads the proposal back first, so the plan carries the project and issue that the cache really
// holds.
std::string store_plan(Plans& plans, const std::string& proposal_id) {
  auto proposal = get_live_proposal(plans, proposal_id);
  EXPECT_TRUE(proposal.has_value());
  auto plan = store_prepared_plan(plans, make_plan(proposal_id, *proposal), kAcceptAll);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message);
  return plan ? plan->plan_id : "";
}

// The exception unwinds through the held lock, and the cache treats a lock left that way as broken
// from then on. The catch swallows the exception so the test can go on to look at the result.
void break_lock(Plans& plans) {
  try {
    auto tables = plans.lock();
    throw std::runtime_error("failed while holding the cache");
  } catch (const std::runtime_error&) {
  }
}

// Tries the last live second and the first dead one for both limits: 599 and 600 s unclaimed,
// 1,899 and 1,900 s claimed. The lookup tests the age itself while the count relies on pruning, so
// both ways of expiring are shown to agree.
TEST(ProposalCache, ProposalLifetimeDependsOnAHealthCheckHoldingIt) {
  struct Case {
    int age_s;
    bool claimed;
    bool live;
  };
  const Case cases[] = {
      {599, false, true},
      {600, false, false},
      {1899, true, true},
      {1900, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "age " << c.age_s << " claimed " << c.claimed);
    core::ManualClock clock;
    Plans plans(clock);
    const std::string id = store(plans, make_proposal("project-a"));
    // Declared after the cache, so the guard is destroyed first and can still reach the cache to
    // release its claim.
    std::optional<ProposalCheckGuard> guard;
    if (c.claimed) guard.emplace(claim_proposal_check(plans, id).value());
    clock.advance(seconds(c.age_s));
    EXPECT_EQ(get_live_proposal(plans, id).has_value(), c.live);
    EXPECT_EQ(count_pending_applied_drafts(plans, "project-a").value(), c.live ? 1u : 0u);
  }
}

TEST(ProposalCache, StoredProposalIsCopiedOutUnderAFreshLowerCaseUuid) {
  core::ManualClock clock;
  Plans plans(clock);
  Proposal proposal = make_proposal("project-a", "issue-7");
  proposal.workflow = core::Json{{"status", "x"}};
  proposal.check_in_progress = true;  // a new proposal is never stored as held
  const std::string id = store(plans, proposal);
  EXPECT_TRUE(core::is_uuid(id));
  // is_uuid alone may not settle the case of the letters, so upper-case hex digits are ruled out
  // one by one.
  for (char ch : id) EXPECT_FALSE(ch >= 'A' && ch <= 'F');

  auto copy = get_live_proposal(plans, id);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->project_id, "project-a");
  EXPECT_EQ(copy->issue_id, "issue-7");
  EXPECT_EQ(copy->answer, "proposed answer");
  EXPECT_TRUE(core::equal(copy->confirmed_intent, proposal.confirmed_intent));
  EXPECT_FALSE(copy->check_in_progress);
  EXPECT_EQ(copy->stored_at, clock.now());
  expect_plans_error(get_live_proposal(plans, "no-such-id"), kGone);
}

TEST(ProposalCache, ClaimedProposalPastTheBaseLifetimeCannotBePlannedOrApplied) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  const std::string plan_id = store_plan(plans, id);
  auto guard = claim_proposal_check(plans, id);
  ASSERT_TRUE(guard.has_value());
  // 700 s lies between the two limits: the claim keeps the proposal live for reading, yet it is
  // too old to be planned or applied.
  clock.advance(seconds(700));

  auto live = get_live_proposal(plans, id);
  ASSERT_TRUE(live.has_value());
  expect_plans_error(store_prepared_plan(plans, make_plan(id, *live), kAcceptAll), kReplacedOrExpired);
  // The prune keeps both proposal and plan because of the claim, so the plan is taken out of the
  // table before the age check refuses it. That is why the second attempt gets a different
  // message.
  expect_plans_error(take_plan_for_apply(plans, plan_id), kReplacedOrExpired);
  // The refused plan was spent by the attempt.
  expect_plans_error(take_plan_for_apply(plans, plan_id), kPlanSpent);
}

TEST(ProposalCache, ReleasingAClaimRestartsTheAgeAndAllowsANewClaim) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  {
    auto guard = claim_proposal_check(plans, id);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->proposal_id(), id);
    // The refused claim returns no guard, so the first claim stays in force.
    expect_plans_error(claim_proposal_check(plans, id), "กำลังตรวจข้อเสนอนี้อยู่");
    ProposalCheckGuard moved = std::move(*guard);  // the moved-from guard releases nothing
    // Past 600 s but within the claimed limit. At the end of the block `moved` releases the claim
    // and sets the age back to zero; without that the proposal would be dead at this point.
    clock.advance(seconds(1000));
  }
  auto proposal = get_live_proposal(plans, id);
  ASSERT_TRUE(proposal.has_value());
  EXPECT_FALSE(proposal->check_in_progress);
  EXPECT_EQ(proposal->stored_at, clock.now());

  // Follows one proposal across two restarts: 599 s is still claimable, the temporary guard
  // restarts the age as its statement ends, another 599 s is still live, and one more second makes
  // 600 and ends it.
  clock.advance(seconds(599));
  EXPECT_TRUE(claim_proposal_check(plans, id).has_value());  // claimed and released again at once
  clock.advance(seconds(599));
  EXPECT_TRUE(get_live_proposal(plans, id).has_value());
  clock.advance(seconds(1));
  expect_plans_error(claim_proposal_check(plans, id), "ข้อเสนอหมดอายุ");
}

TEST(ProposalCache, ClaimCanBeReleasedOnAnotherThread) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  auto guard = claim_proposal_check(plans, id);
  ASSERT_TRUE(guard.has_value());
  // The thread's callable owns the guard, so the claim is released when the callable is destroyed
  // on the worker, after the clock has moved 900 s. The guard left behind in the optional result
  // holds null and adds no second release.
  std::thread worker([held = std::move(*guard), &clock] { clock.advance(seconds(900)); });
  worker.join();
  auto proposal = get_live_proposal(plans, id);
  ASSERT_TRUE(proposal.has_value());
  EXPECT_FALSE(proposal->check_in_progress);
  EXPECT_EQ(proposal->stored_at, clock.now());
}

TEST(ProposalCache, ReleaseAfterTheProposalWasRemovedChangesNothing) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  {
    auto guard = claim_proposal_check(plans, id);
    ASSERT_TRUE(guard.has_value());
    // Removes the proposal although it is claimed. The guard ends right after this and must not
    // bring the entry back.
    ASSERT_TRUE(forget_project_plans(plans, "project-a").has_value());
  }
  auto tables = plans.lock();
  ASSERT_TRUE(tables.has_value());
  EXPECT_TRUE((*tables)->proposals.empty());
}

TEST(ProposalCache, ReleaseOnABrokenCacheIsSilent) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  {
    auto guard = claim_proposal_check(plans, id);
    ASSERT_TRUE(guard.has_value());
    // The guard still holds its claim here, so its destructor meets the broken lock and has to
    // return quietly.
    break_lock(plans);
  }
  expect_plans_error(get_live_proposal(plans, id), kProposalCacheNotReady);
}

TEST(ProposalCache, NewProposalReplacesTheProjectsEarlierOneAndItsPlans) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string first = store(plans, make_proposal("project-a"));
  const std::string first_plan = store_plan(plans, first);
  const std::string other = store(plans, make_proposal("project-b"));
  // The plan of another project is the control: it must survive the replacement in project-a.
  const std::string other_plan = store_plan(plans, other);

  const std::string second = store(plans, make_proposal("project-a", "issue-2"));
  EXPECT_NE(second, first);
  expect_plans_error(get_live_proposal(plans, first), kGone);
  // The plan went together with its proposal, so its id is unknown and the answer is the one for a
  // spent plan.
  expect_plans_error(take_plan_for_apply(plans, first_plan), kPlanSpent);
  EXPECT_EQ(count_pending_applied_drafts(plans, "project-a").value(), 1u);
  EXPECT_TRUE(take_plan_for_apply(plans, other_plan).has_value());
}

TEST(ProposalCache, FullCacheRefusesButKeepsTheDropsOfTheStoreStep) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string first = store(plans, make_proposal("project-a"));
  store_plan(plans, first);
  // Four proposals of other projects next to project-a's: more than the store step itself lets in,
  // as the neighbouring steps that work on the tables directly could leave them.
  {
    auto tables = plans.lock();
    ASSERT_TRUE(tables.has_value());
    for (const char* project : {"project-b", "project-c", "project-d", "project-e"}) {
      Proposal p = make_proposal(project);
      // Set by hand because these entries skip the store step; otherwise the prune would judge
      // them by a default time.
      p.stored_at = clock.now();
      (*tables)->proposals.emplace(core::new_uuid_v4(), std::move(p));
    }
  }
  // Five proposals are held. The store step drops project-a's, which leaves four, and four is
  // already the limit, so the new one is refused. The checks below show that the drop is not
  // undone.
  expect_plans_error(store_new_proposal(plans, make_proposal("project-a", "issue-2")),
                    "ข้อเสนอเต็ม กรุณาเริ่มคำขอใหม่");
  // Taken after the refused call has returned, as that call needed the lock itself.
  auto tables = plans.lock();
  ASSERT_TRUE(tables.has_value());
  EXPECT_FALSE((*tables)->proposals.contains(first));
  EXPECT_TRUE((*tables)->plans.empty());
  EXPECT_EQ((*tables)->proposals.size(), 4u);
}

TEST(ProposalCache, StoreStepDropsOldProposalsEvenWhileAHealthCheckHoldsThem) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string held = store(plans, make_proposal("project-e"));
  auto guard = claim_proposal_check(plans, held);
  ASSERT_TRUE(guard.has_value());
  clock.advance(seconds(700));
  ASSERT_TRUE(get_live_proposal(plans, held).has_value());

  // The store applies the 600 s limit to everyone, so the proposal held for 700 s goes although
  // its project did not ask for anything. Its guard later finds no entry and does nothing.
  const std::string other = store(plans, make_proposal("project-b"));
  expect_plans_error(get_live_proposal(plans, held), kGone);
  EXPECT_TRUE(get_live_proposal(plans, other).has_value());
}

TEST(ProposalCache, PreparedPlanIsStoredWritableAndReplacesTheProposalsEarlierPlan) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  const Proposal proposal = get_live_proposal(plans, id).value();

  // Recording the paths proves that the validator was called with the plan's own files, not merely
  // that the plan was accepted.
  std::vector<std::string> seen_paths;
  const PlanFilesValidator recording =
      [&](const std::vector<PlanFile>& files) -> std::expected<void, std::string> {
    for (const PlanFile& f : files) seen_paths.push_back(f.path);
    return {};
  };
  auto first = store_prepared_plan(plans, make_plan(id, proposal), recording);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(core::is_uuid(first->plan_id));
  EXPECT_TRUE(first->writable);
  EXPECT_EQ(seen_paths, std::vector<std::string>{"src/app.py"});

  auto second = store_prepared_plan(plans, make_plan(id, proposal), kAcceptAll);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->plan_id, first->plan_id);
  // The first plan was replaced by the second, and a replaced plan is answered like a used one.
  expect_plans_error(take_plan_for_apply(plans, first->plan_id), kPlanSpent);

  auto taken = take_plan_for_apply(plans, second->plan_id);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->first.project_id, "project-a");
  EXPECT_EQ(taken->second.plan_id, second->plan_id);
  // The plan handed out still carries the id and the write mark that storing gave it, and its
  // retention data unchanged.
  EXPECT_TRUE(taken->second.writable);
  EXPECT_TRUE(core::equal(taken->second.retention, core::Json{{"keep", true}}));
  expect_plans_error(take_plan_for_apply(plans, second->plan_id), kPlanSpent);
  // Taking the plan leaves the proposal in place.
  EXPECT_TRUE(get_live_proposal(plans, id).has_value());
}

TEST(ProposalCache, PlanRefusedByTheWriterRulesIsNotStored) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  const std::string earlier = store_plan(plans, id);
  // The text returned here must reach the caller unchanged as the message of the error.
  const PlanFilesValidator refuse = [](const std::vector<PlanFile>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("เส้นทางไฟล์ไม่ปลอดภัย"));
  };
  expect_plans_error(store_prepared_plan(plans, make_plan(id, get_live_proposal(plans, id).value()), refuse),
                    "เส้นทางไฟล์ไม่ปลอดภัย");
  // Validation comes before the earlier plan is dropped, so a refused plan costs the user nothing.
  EXPECT_TRUE(take_plan_for_apply(plans, earlier).has_value());
  // With no such proposal the refusal comes from the proposal lookup, even though the validator
  // would accept the files.
  expect_plans_error(
      store_prepared_plan(plans, make_plan("absent-proposal", make_proposal("project-a")), kAcceptAll),
      kReplacedOrExpired);
}

TEST(ProposalCache, FifthPlanIsRefused) {
  core::ManualClock clock;
  Plans plans(clock);
  std::vector<std::string> ids;
  {
    auto tables = plans.lock();
    ASSERT_TRUE(tables.has_value());
    // Five proposals are one more than the store step lets in, and five are needed because each
    // proposal can hold a single plan.
    for (const char* project : {"project-a", "project-b", "project-c", "project-d", "project-e"}) {
      Proposal p = make_proposal(project);
      p.stored_at = clock.now();
      ids.push_back(core::new_uuid_v4());
      (*tables)->proposals.emplace(ids.back(), std::move(p));
    }
  }
  // Fills the four places and leaves the fifth proposal without a plan.
  for (std::size_t i = 0; i < 4; ++i) store_plan(plans, ids[i]);
  const Proposal fifth = get_live_proposal(plans, ids[4]).value();
  expect_plans_error(store_prepared_plan(plans, make_plan(ids[4], fifth), kAcceptAll), "แผน Apply เต็ม");
  // A newer plan of a proposal that already has one still fits.
  EXPECT_TRUE(
      store_prepared_plan(plans, make_plan(ids[0], get_live_proposal(plans, ids[0]).value()), kAcceptAll)
          .has_value());
}

TEST(ProposalCache, HealthPreviewMustBelongToTheProposal) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a", "issue-1"));
  const Proposal proposal = get_live_proposal(plans, id).value();
  PlanRef good = make_plan(id, proposal);
  // Set on purpose, to show further down that storing a preview clears both the id and the write
  // mark.
  good.plan_id = "some-plan";
  good.writable = true;
  ASSERT_TRUE(store_health_preview(plans, id, good).has_value());

  struct Case {
    const char* what;
    std::function<void(PlanRef&)> change;
  };
  const Case cases[] = {
      {"proposal id", [](PlanRef& p) { p.proposal_id = "other"; }},
      {"project id", [](PlanRef& p) { p.project_id = "project-b"; }},
      {"issue id", [](PlanRef& p) { p.issue_id = "issue-2"; }},
  };
  // Each case spoils one id and leaves the other two right, so each comparison is shown to refuse
  // by itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanRef bad = make_plan(id, proposal);
    // A hash different from the good preview's makes it visible if a refused preview had replaced
    // the stored one.
    bad.manifest_hash = "sha256:" + std::string(64, 'f');
    c.change(bad);
    expect_plans_error(store_health_preview(plans, id, bad), "Health preview ไม่ตรงกับข้อเสนอ");
  }
  auto held = get_live_proposal(plans, id).value();
  ASSERT_TRUE(held.health_preview.has_value());
  EXPECT_EQ(held.health_preview->manifest_hash, good.manifest_hash);
  EXPECT_TRUE(held.health_preview->plan_id.empty());
  EXPECT_FALSE(held.health_preview->writable);

  // The proposal is unclaimed, so 600 s ends it. The same preview that was accepted before is now
  // refused for age, and so is a health result.
  clock.advance(seconds(600));
  expect_plans_error(store_health_preview(plans, id, good), "ข้อเสนอหมดอายุหรือถูกแทนที่");
  expect_plans_error(store_proposal_health(plans, id, nullptr), "ข้อเสนอหมดอายุหรือถูกแทนที่");
}

TEST(ProposalCache, RepairedProposalReplacesTheOldOneUnderANewId) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string old_id = store(plans, make_proposal("project-a"));
  const std::string plan_id = store_plan(plans, old_id);
  auto guard = claim_proposal_check(plans, old_id);
  ASSERT_TRUE(guard.has_value());
  // Beyond the base limit, as after a long check; the claim is what keeps the old proposal in the
  // table for the repair to replace.
  clock.advance(seconds(800));

  Proposal repaired = make_proposal("project-a", "issue-1");
  repaired.answer = "repaired answer";
  // Set to show that the stored copy does not take this mark over: the repaired proposal starts
  // unclaimed and can be claimed afresh.
  repaired.check_in_progress = true;
  auto new_id = replace_repaired_proposal(plans, old_id, repaired);
  ASSERT_TRUE(new_id.has_value());
  EXPECT_NE(*new_id, old_id);
  expect_plans_error(get_live_proposal(plans, old_id), kGone);
  // Removing the old proposal took its plan along, so a plan made from the unrepaired answer can
  // no longer be applied.
  expect_plans_error(take_plan_for_apply(plans, plan_id), kPlanSpent);
  auto stored = get_live_proposal(plans, *new_id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->answer, "repaired answer");
  EXPECT_FALSE(stored->check_in_progress);
  EXPECT_EQ(stored->stored_at, clock.now());

  // A second repair of the same id finds nothing, as would happen when a new chat turn had
  // replaced the proposal during the check.
  expect_plans_error(replace_repaired_proposal(plans, old_id, repaired), "คำขอใหม่แทนที่ข้อเสนอระหว่างตรวจแล้ว");
}

TEST(ProposalCache, RepairedProposalMayNotChangeProjectOrConfirmedIntent) {
  struct Case {
    const char* what;
    std::function<void(Proposal&)> change;
  };
  const Case cases[] = {
      {"project", [](Proposal& p) { p.project_id = "project-b"; }},
      {"intent value", [](Proposal& p) { p.confirmed_intent["action"] = "CREATE_NEW"; }},
      {"integer written as float", [](Proposal& p) { p.confirmed_intent["schema_version"] = 2.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::ManualClock clock;
    Plans plans(clock);
    const std::string old_id = store(plans, make_proposal("project-a"));
    Proposal repaired = make_proposal("project-a");
    c.change(repaired);
    expect_plans_error(replace_repaired_proposal(plans, old_id, repaired), "รอบแก้ไขเปลี่ยนสิทธิ์หรือโปรเจกต์");
    // The refusal comes before the old proposal is erased, so the user keeps what the failed
    // repair was meant to improve.
    EXPECT_TRUE(get_live_proposal(plans, old_id).has_value());
  }
}

TEST(ProposalCache, ForgettingAProjectLeavesOtherProjectsAndAppliedRecords) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string a = store(plans, make_proposal("project-a"));
  const std::string a_plan = store_plan(plans, a);
  const std::string b = store(plans, make_proposal("project-b"));
  const std::string b_plan = store_plan(plans, b);
  {
    auto tables = plans.lock();
    ASSERT_TRUE(tables.has_value());
    (*tables)->applied.emplace("applied-a",
                               AppliedProposal{nullptr, nullptr, "project-a", clock.now(), true});
  }
  // Applied records share the project id but are not touched, so health details remain available
  // after the project's proposals are forgotten.
  ASSERT_TRUE(forget_project_plans(plans, "project-a").has_value());
  EXPECT_EQ(count_pending_applied_drafts(plans, "project-a").value(), 0u);
  expect_plans_error(take_plan_for_apply(plans, a_plan), kPlanSpent);
  EXPECT_TRUE(get_live_proposal(plans, b).has_value());
  EXPECT_TRUE(take_plan_for_apply(plans, b_plan).has_value());
  auto tables = plans.lock();
  ASSERT_TRUE(tables.has_value());
  EXPECT_TRUE((*tables)->applied.contains("applied-a"));
}

TEST(ProposalCache, PruningDropsOrphanPlansAndOldAppliedRecords) {
  core::ManualClock clock;
  // Works on bare tables without a lock, which pruning allows because it gets both the tables and
  // the time from its caller.
  PlanTables tables;
  const core::Instant start = clock.now();
  Proposal live = make_proposal("project-a");
  live.stored_at = start;
  tables.proposals.emplace("live", live);
  PlanRef kept = make_plan("live", live);
  // Names a proposal that is not in the table, which is what makes it an orphan; its project id
  // plays no part.
  PlanRef orphan = make_plan("gone", live);
  tables.plans.emplace("kept", kept);
  tables.plans.emplace("orphan", orphan);
  tables.applied.emplace("old", AppliedProposal{nullptr, nullptr, "project-a", start, true});
  clock.advance(seconds(599));
  tables.applied.emplace("recent", AppliedProposal{nullptr, nullptr, "project-a", clock.now(), false});
  clock.advance(seconds(1));

  // Passes 599 s although the clock already stands at 600. The proposal and the old record are one
  // second short of their limits, so the orphan plan alone is dropped.
  prune_expired_proposals(tables, start + seconds(599));
  EXPECT_TRUE(tables.plans.contains("kept"));
  EXPECT_FALSE(tables.plans.contains("orphan"));
  EXPECT_TRUE(tables.applied.contains("old"));

  // At 600 s the proposal expires and its plan goes in the same call, because proposals are pruned
  // first. The old record has reached 600 s as well, while the recent one is 1 s old.
  prune_expired_proposals(tables, clock.now());
  EXPECT_TRUE(tables.proposals.empty());
  EXPECT_TRUE(tables.plans.empty());
  EXPECT_FALSE(tables.applied.contains("old"));
  EXPECT_TRUE(tables.applied.contains("recent"));
}

TEST(ProposalCache, BrokenCacheRefusesEveryOperation) {
  core::ManualClock clock;
  Plans plans(clock);
  const std::string id = store(plans, make_proposal("project-a"));
  // Copied out before the lock breaks, since nothing can be read from the cache afterwards.
  const Proposal proposal = get_live_proposal(plans, id).value();
  break_lock(plans);

  expect_plans_error(store_new_proposal(plans, make_proposal("project-b")), kProposalCacheNotReady);
  expect_plans_error(get_live_proposal(plans, id), kProposalCacheNotReady);
  expect_plans_error(claim_proposal_check(plans, id), kProposalCacheNotReady);
  expect_plans_error(store_proposal_health(plans, id, nullptr), kProposalCacheNotReady);
  expect_plans_error(store_health_preview(plans, id, make_plan(id, proposal)), kProposalCacheNotReady);
  expect_plans_error(replace_repaired_proposal(plans, id, proposal), kProposalCacheNotReady);
  expect_plans_error(store_prepared_plan(plans, make_plan(id, proposal), kAcceptAll), kProposalCacheNotReady);
  // No plan has this id, yet the answer is about the cache: the lock is checked before any lookup.
  expect_plans_error(take_plan_for_apply(plans, "plan"), kProposalCacheNotReady);
  expect_plans_error(forget_project_plans(plans, "project-a"), kProposalCacheNotReady);
  expect_plans_error(count_pending_applied_drafts(plans, "project-a"), kProposalCacheNotReady);
}

}  // namespace
}  // namespace kovra::app
