// `proposal_action_decision` and `proposal_health_details` through the real dispatcher against the
// loopback fixture service: the service's decision bound to the proposal or refused, and the health
// details of a live, an applied and an unknown proposal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/chat/sources/source_reading.hpp"
#include "app/health/proposal_health.hpp"
#include "app/plans/plan_checks.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/health/health_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Drives the two proposal commands through a chat page that is wired to a local service, a project
// on disk and a hand-moved clock, all built anew for each test. `store_proposal` scans the project
// and files a proposal in the page's `Plans`; the id it returns is what `decide` and `details`
// send. Both hand back a success flag with either the result or the error object. The decision
// tests set the service's route before they call `decide`, while the health test edits the `Plans`
// tables itself and moves the clock to take one id from live to applied to expired.
class ProposalCommands : public ::testing::Test {
 protected:
  // The service starts before the page is built because the page needs its origin. If the start
  // fails, the fatal assertion ends the setup and the test body does not run.
  void SetUp() override {
    testing::write_health_project(project_);
    ASSERT_TRUE(service_.start().has_value());
    page_ = std::make_unique<testing::ChatPage>(service_.origin());
    // Built on the fixture's own clock, so that a test can age records without waiting.
    page_->states.plans = std::make_shared<Plans>(clock_);
    page_->open_project(project_.root());
  }

  // A proposal of a turn over the project as it is now, stored as the end of a turn stores it.
  std::string store_proposal() {
    // Copied into a string, so nothing points into the locked API state once this statement ends.
    const std::string origin = (*lock_api(*page_->states.api))->settings.origin;
    const std::string project_id = page_->project_id();
    auto context =
        scan_project_sources(origin, *page_->states.projects, Json{{"project_id", project_id}}, false);
    EXPECT_TRUE(context.has_value()) << context.error().message;
    const Json intent = {{"requires_mutation", true},  {"action", "MODIFY_BEHAVIOR"},
                         {"scope", "PROJECT"},         {"schema_version", 2},
                         {"status", "CONFIRMED"},      {"intent_class", "COMMAND"},
                         {"execution_binding", "b-1"}, {"raw_intent_hash", std::string(64, 'c')}};
    auto id = check_plan_intent(*page_->states.plans, std::move(*context),
                                Json{{"project_id", project_id}, {"confirmed_intent", intent}},
                                Json{{"issue_id", "issue-1"}, {"answer", "the proposed answer"}});
    EXPECT_TRUE(id.has_value() && id->has_value());
    return **id;
  }

  // Two flags are true and three false, so a true flag forwarded under the name of a false one
  // shows up in the observations check.
  std::pair<bool, Json> decide(const std::string& proposal_id) {
    return page_->call(++call_, "proposal_action_decision",
                       Json{{"proposalId", proposal_id},
                            {"autoApply", true},
                            {"disabled", false},
                            {"runtimeBusy", false},
                            {"dirty", true},
                            {"healthFailed", false}});
  }
  std::pair<bool, Json> details(const std::string& proposal_id) {
    return page_->call(++call_, "proposal_health_details", Json{{"proposalId", proposal_id}});
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  core::ManualClock clock_;
  // Declared after the service, project and clock, so it is destroyed before them.
  std::unique_ptr<testing::ChatPage> page_;
  // Incremented before use, so the calls of one test are numbered 1, 2, 3 and no number repeats.
  std::uint64_t call_ = 0;
};

TEST_F(ProposalCommands, TheDecisionBoundToTheProposalIsHandedBackAsTheServiceSentIt) {
  // The route is set before the proposal exists, so the id expected in the record cannot be
  // written into the reply here.
  service_.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
  const std::string id = store_proposal();
  auto [ok, record] = decide(id);
  ASSERT_TRUE(ok) << record.dump();
  EXPECT_EQ(record["proposal_id"], id);
  EXPECT_EQ(record["kind"], "proposal");
  EXPECT_EQ(record["command"], "NO_ACTION");
  // Takes the last request received, so no other service call may come between `decide` and this
  // line.
  const Json sent = Json::parse(service_.requests().back().body);
  EXPECT_EQ(sent["project_id"], page_->project_id());
  // Compares the whole object, so an extra or missing key fails too. `decide` passes no workflow,
  // and the service must see it as an explicit null.
  EXPECT_EQ(sent["observations"], (Json{{"proposal_id", id},
                                        {"workflow", nullptr},
                                        {"auto_apply", true},
                                        {"disabled", false},
                                        {"runtime_busy", false},
                                        {"dirty", true},
                                        {"health_failed", false}}));
}

TEST_F(ProposalCommands, ADecisionForAnotherProposalIsRefused) {
  // A fresh UUID stands in the reply, so it differs from the id that `decide` sends.
  service_.route(std::string(fixture::kAuthorityDecideRoute),
                 fixture::authority_decide({.decision = {{"proposal_id", core::new_uuid_v4()}}}));
  auto [ok, error] = decide(store_proposal());
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "INVALID_INPUT");
  EXPECT_EQ(error["message"], kProposalActionBinding);
  EXPECT_EQ(error["outcome"], "not_sent");
}

TEST_F(ProposalCommands, HealthDetailsOfLiveAppliedAndUnknownProposals) {
  const std::string live = store_proposal();
  auto [live_ok, live_details] = details(live);
  ASSERT_TRUE(live_ok) << live_details.dump();
  // No check has run yet, so the receipt is the not-checked one with its fixed message rather than
  // an error.
  EXPECT_EQ(live_details, (Json{{"receipt", runtime::serialize_health_check(runtime::health_not_checked(
                                                std::string(kNoProposalCheckYet)))},
                                {"applySucceeded", false},
                                {"checkTarget", "TEMPORARY_COPY"},
                                {"currentFilesRechecked", false}}));

  // What Apply leaves of a checked proposal: the proposal is gone, its record stays for 600 s.
  auto checked = std::make_shared<runtime::HealthCheck>();
  checked->status = "PASSED";
  checked->message = "ผ่าน";
  {
    // The inner block ends the lock before `details` runs, as that command reads the same tables.
    auto tables = *page_->states.plans->lock();
    // Extracting takes the proposal out of the live table but keeps it in the node, so its fields
    // can still be read for the applied record below.
    auto proposal = tables->proposals.extract(live);
    tables->applied[live] = AppliedProposal{proposal.mapped().source_context, checked,
                                            proposal.mapped().project_id, clock_.now(), true};
  }
  auto [applied_ok, applied] = details(live);
  ASSERT_TRUE(applied_ok) << applied.dump();
  EXPECT_EQ(applied["receipt"], runtime::serialize_health_check(*checked));
  EXPECT_EQ(applied["applySucceeded"], true);

  // The record was stamped at the current clock time, so its age is now exactly 600 s, and that
  // age already counts as expired.
  clock_.advance(std::chrono::seconds(600));
  // An expired id and one that never existed must give the same code and message.
  for (const std::string& id : {live, core::new_uuid_v4()}) {
    auto [ok, error] = details(id);
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["code"], "APPLY_PLAN_INVALID");
    EXPECT_EQ(error["message"], kHealthDetailsExpired);
  }
}

}  // namespace
}  // namespace kovra::app
