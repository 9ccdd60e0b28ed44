// `prepare_mutation_plan` through the real dispatcher against the fixture service's apply-plan
// routes: a modify plan of 3 files and a create plan of 2, in the service's order; the refusals
// before admission, the health preview, a cancel and a replaced proposal during the exchange, a plan
// that breaks a binding, paths that fold together, and preparing twice.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/chat/admission/cancel.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/apply_plan.hpp"

namespace kovra::app {
namespace {

using core::Json;
using testing::ChatPage;

// Each test stores a proposal in the page's plan tables, scripts an apply-plan answer on the
// fixture service, calls the command through ChatPage and then looks at up to three places: the
// reply, the requests the service recorded and the stored plans. store_proposal has to come before
// a successful prepare, because it opens the project, scans it and returns the proposal id. Expiry
// is reached by moving a manual clock, not by waiting. Handlers given to the service run while the
// exchange is open, which is how the cancel and replacement tests change state in the middle of a
// request.
constexpr std::string_view kGone = "ข้อเสนอนี้หมดอายุหรือถูกแทนที่ กรุณาส่งคำขอใหม่";

class PreparePlan : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may rely on a running
  // service and a complete page. The service starts first because the page is built from its
  // origin.
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    page_ = std::make_unique<ChatPage>(service_.origin());
    // This swaps in plan tables that read clock_, so clock_.advance() ages the proposals. It must
    // happen before the first store_proposal, or the proposal would sit in the tables that are
    // thrown away.
    page_->states.plans = std::make_shared<Plans>(clock_);
    origin_ = (*lock_api(*page_->states.api))->settings.origin;
  }

  // A proposal of a turn over the project as it is now, stored as the end of a turn stores it, with
  // the service's approval. `supplied`: the files the service received in the turn.
  std::string store_proposal(const std::string& action, const std::vector<std::string>& supplied,
                             bool approve = true) {
    // The scan below reads the project at this moment, so a test that needs files on disk writes
    // them before it calls store_proposal.
    page_->open_project(project_.root());
    const std::string project_id = page_->project_id();
    auto context =
        scan_project_sources(origin_, *page_->states.projects, Json{{"project_id", project_id}}, false);
    EXPECT_TRUE(context.has_value()) << context.error().message;
    // Each supplied path is recorded with the hash of its exact bytes, hence the binary read. The
    // descriptors must be filled before the context is moved into check_plan_intent. A create
    // proposal passes an empty list and records nothing.
    for (const std::string& path : supplied) {
      std::ifstream in(project_.path(path), std::ios::binary);
      // The extra parentheses around the first iterator matter: without them the line would
      // declare a function instead of a string.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      (**context->descriptors->lock())[path] = core::sha256_label(bytes);
    }
    // Only the action differs between callers: "MODIFY_BEHAVIOR" is used with the modify route and
    // "CREATE_NEW" with the create route.
    const Json intent = {{"requires_mutation", true},  {"action", action},
                         {"scope", "PROJECT"},         {"schema_version", 2},
                         {"status", "CONFIRMED"},      {"intent_class", "COMMAND"},
                         {"execution_binding", "b-1"}, {"raw_intent_hash", std::string(64, 'c')}};
    auto id = check_plan_intent(*page_->states.plans, std::move(*context),
                                Json{{"project_id", project_id}, {"confirmed_intent", intent}},
                                Json{{"issue_id", "issue-1"}, {"answer", "the proposed answer"}});
    // Two layers are checked: the call must not fail, and it must also have produced an id. EXPECT
    // is used because ASSERT returns without a value and cannot stand in a function that returns a
    // string.
    EXPECT_TRUE(id.has_value() && id->has_value());
    // With approve set to false the proposal has no workflow record yet, so the test can supply
    // one that withholds the right to apply.
    if (approve) {
      EXPECT_TRUE(
          check_proposal_workflow(*page_->states.plans, **id, workflow(project_id, true)).has_value());
    }
    return **id;
  }

  // The issue id and the proposal hash repeat the issue and the answer used in store_proposal, so
  // the two places have to be changed together. Only apply_allowed separates an approval from a
  // completed turn that may not be applied.
  static Json workflow(const std::string& project_id, bool apply_allowed) {
    return Json{{"authority", "SERVER_DESKTOP_WORKFLOW"},
                {"schema_version", 1},
                {"project_id", project_id},
                {"issue_id", "issue-1"},
                {"proposal_hash", core::sha256_label("the proposed answer")},
                {"command", "COMPLETE"},
                {"apply_allowed", apply_allowed}};
  }

  // The default argument is evaluated at each call, so two plain calls carry two different request
  // ids. A test passes its own id when it has to cancel that request or use the same id again. The
  // returned pair holds the success flag and then the plan or the refusal.
  std::pair<bool, Json> prepare(const std::string& proposal_id,
                                const std::string& request_id = core::new_uuid_v4()) {
    return page_->call(++call_, "prepare_mutation_plan",
                       Json{{"requestId", request_id}, {"proposalId", proposal_id}});
  }

  std::size_t plans_stored() { return (*page_->states.plans->lock())->plans.size(); }
  // Requests are picked by path prefix, so traffic to other routes does not disturb the count.
  std::size_t apply_requests() {
    std::size_t n = 0;
    for (const auto& r : service_.requests()) n += r.path.starts_with("/v1/apply/") ? 1 : 0;
    return n;
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  core::ManualClock clock_;
  // Declared after the service, the project and the clock, so it is destroyed before them.
  std::unique_ptr<ChatPage> page_;
  std::string origin_;
  std::uint64_t call_ = 0;
};

// The ASSERT keeps the field checks from running on a successful reply, but it leaves only this
// helper: the calling test carries on after a failure. The default outcome fits refusals where no
// write or unknown result has to be reported.
void expect_rejection(const std::pair<bool, Json>& reply, std::string_view code, std::string_view message,
                      std::string_view outcome = "not_sent") {
  ASSERT_FALSE(reply.first) << reply.second.dump();
  EXPECT_EQ(reply.second["code"], code);
  EXPECT_EQ(reply.second["message"], message);
  EXPECT_EQ(reply.second["outcome"], outcome);
}

// Whether the refusal's body says that the service answered the apply-plan request: the desktop
// refused an answer, it did not fail to send the request.
void expect_service_answered(const std::pair<bool, Json>& reply, bool answered) {
  // The whole body is compared, so an additional key fails the check as well. When no answer is
  // expected the body must be null, not merely lack the diagnostic.
  const Json said = {{"reach_diagnostic", {{"service_answered", true}}}};
  if (answered) {
    EXPECT_EQ(reply.second["body"], said) << reply.second.dump();
  } else {
    EXPECT_TRUE(reply.second["body"].is_null()) << reply.second.dump();
  }
}

// The service lists b, main, a, while the supplied list is b, a, main and sorted order is main, a,
// b. The three orders differ, so the reply can match only by keeping the order of the answer.
TEST_F(PreparePlan, AModifyPlanOfThreeFilesInTheServicesOrder) {
  project_.write("src/b.py", "B = 1\n");
  project_.write("src/a.py", "A = 1\n");
  project_.write("main.py", "print(1)\n");
  // The last argument of apply_plan goes with the route: false for the modify route here, true for
  // the create route in the other tests.
  service_.route(std::string(fixture::kModifyPlanRoute),
                 fixture::apply_plan({.files = {{"src/b.py", "B = 2\n", std::nullopt},
                                                {"main.py", "print(2)\n", std::nullopt},
                                                {"src/a.py", "A = 2\n", std::nullopt}}},
                                     false));
  const std::string id = store_proposal("MODIFY_BEHAVIOR", {"src/b.py", "src/a.py", "main.py"});
  auto [ok, plan] = prepare(id);
  ASSERT_TRUE(ok) << plan.dump();
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(plan["planId"].get<std::string>().size(), 36u);
  EXPECT_EQ(plan["proposalId"], id);
  EXPECT_EQ(plan["projectId"], page_->project_id());
  EXPECT_EQ(plan["issueId"], "issue-1");
  EXPECT_EQ(plan["operation"], "modify");
  EXPECT_EQ(plan["writable"], true);
  ASSERT_EQ(plan["files"].size(), 3u);
  // The original text and its hash come from the file on disk, the content and its hash from the
  // answer. Comparing the whole object also catches a field that should not be there.
  EXPECT_EQ(plan["files"][0], (Json{{"path", "src/b.py"},
                                    {"original", "B = 1\n"},
                                    {"content", "B = 2\n"},
                                    {"originalHash", core::sha256_label("B = 1\n")},
                                    {"contentHash", core::sha256_label("B = 2\n")}}));
  EXPECT_EQ(plan["files"][1]["path"], "main.py");
  EXPECT_EQ(plan["files"][2]["path"], "src/a.py");
  // The retention policy is held back from the page but kept with the stored plan, as the last
  // checks of this test show.
  EXPECT_FALSE(plan.contains("retention"));
  // The request sent the originals in byte order of path, and the plan is stored under its id.
  const Json sent = Json::parse(service_.requests().back().body);
  // "main.py" sorts before "src/..." because m precedes s, which puts src/a.py at index 1 and
  // src/b.py at index 2.
  EXPECT_EQ(sent["original_files"][0]["uri"], "main.py");
  EXPECT_EQ(sent["original_files"][2]["uri"], "src/b.py");
  auto stored = *page_->states.plans->lock();
  ASSERT_TRUE(stored->plans.contains(plan["planId"].get<std::string>()));
  EXPECT_EQ(stored->plans.at(plan["planId"].get<std::string>()).retention,
            (Json{{"policy", "KEEP_SOURCE_HISTORY"}}));
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(PreparePlan, ACreatePlanOfTwoFiles) {
  // The first file is empty on purpose: an empty new file is a valid plan entry and must not be
  // dropped.
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"pkg/__init__.py", "", std::nullopt},
                                                {"pkg/app.py", "print('hi')\n", std::nullopt}}},
                                     true));
  const std::string id = store_proposal("CREATE_NEW", {});
  auto [ok, plan] = prepare(id);
  ASSERT_TRUE(ok) << plan.dump();
  EXPECT_EQ(plan["operation"], "create");
  ASSERT_EQ(plan["files"].size(), 2u);
  for (const Json& file : plan["files"]) {
    // A file that does not exist yet has an empty original and a null original hash. The null is
    // what tells it from an existing empty file, which would have a hash.
    EXPECT_EQ(file["original"], "");
    EXPECT_TRUE(file["originalHash"].is_null());
  }
  EXPECT_EQ(plan["files"][0]["path"], "pkg/__init__.py");
  EXPECT_FALSE(Json::parse(service_.requests().back().body).contains("original_files"));
}

TEST_F(PreparePlan, AnExpiredOrUnknownIdFailsBeforeAdmission) {
  const std::string id = store_proposal("CREATE_NEW", {});
  const std::string request_id = core::new_uuid_v4();
  expect_rejection(prepare("no-such-proposal", request_id), "APPLY_PLAN_INVALID", kGone);
  // The clock moves only here, so this also fixes the boundary: at exactly 600 seconds the
  // proposal has already expired. The refusal is the same as for an unknown id.
  clock_.advance(std::chrono::seconds(600));
  const auto expired = prepare(id, request_id);
  expect_rejection(expired, "APPLY_PLAN_INVALID", kGone);
  expect_service_answered(expired, false);
  // Never admitted: the same request id is still free, and nothing went to the service.
  EXPECT_EQ(page_->active_requests(), 0u);
  EXPECT_EQ(apply_requests(), 0u);
}

TEST_F(PreparePlan, CompleteWithoutApplyGivesTheHealthPreviewOrNothing) {
  const std::string id = store_proposal("CREATE_NEW", {}, false);
  ASSERT_TRUE(
      check_proposal_workflow(*page_->states.plans, id, workflow(page_->project_id(), false)).has_value());
  // This refusal reports "not_written" instead of the helper's default, although no apply request
  // has gone out.
  expect_rejection(prepare(id), "SERVER_WORKFLOW_REQUIRED", kApplyNotApproved, "not_written");

  // The preview names the same proposal, project and issue as the stored proposal. It describes a
  // new file, so the original is empty, there is no original hash, and the content hash is taken
  // over the new text.
  PlanRef preview;
  preview.proposal_id = id;
  preview.project_id = page_->project_id();
  preview.issue_id = "issue-1";
  preview.operation = "create";
  preview.manifest_hash = core::sha256_label("x");
  preview.files.push_back(
      PlanFile{"app.py", "", "print(1)\n", core::sha256_label("print(1)\n"), std::nullopt});
  ASSERT_TRUE(store_health_preview(*page_->states.plans, id, preview).has_value());
  auto [ok, plan] = prepare(id);
  ASSERT_TRUE(ok) << plan.dump();
  // The empty plan id and writable set to false mark a preview. It is served from what was stored
  // above, so the service gets no apply request and the plan table stays empty.
  EXPECT_EQ(plan["planId"], "");
  EXPECT_EQ(plan["writable"], false);
  EXPECT_EQ(plan["files"][0]["path"], "app.py");
  EXPECT_EQ(apply_requests(), 0u);
  EXPECT_EQ(plans_stored(), 0u);
}

TEST_F(PreparePlan, CancelDuringTheExchange) {
  // The id is chosen before the route is set because the handler needs it to cancel the very
  // request it is answering.
  const std::string request_id = core::new_uuid_v4();
  std::shared_ptr<Api> api = page_->states.api;
  // The handler cancels when the request arrives, and the 200 ms delay holds the answer back so
  // that the cancel takes effect while the desktop is still waiting. The handler has its own
  // shared pointer to the Api.
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print(1)\n", std::nullopt}},
                                      .on_request =
                                          [api, request_id](const nlohmann::json&) {
                                            (void)cancel_api_request(*api, request_id);
                                          },
                                      .delay = std::chrono::milliseconds(200)},
                                     true));
  const std::string id = store_proposal("CREATE_NEW", {});
  // The outcome is "unknown" because the request had already reached the service when it was
  // cancelled.
  expect_rejection(prepare(id, request_id), "CANCELLED", "ยกเลิกคำขอแล้ว; ไม่มี automatic retry", "unknown");
  EXPECT_EQ(plans_stored(), 0u);
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(PreparePlan, AProposalReplacedDuringTheExchange) {
  Plans* plans = page_->states.plans.get();
  // Captured by reference, since the project id is known only after store_proposal has opened the
  // project. It is filled in before prepare sends the request, so the handler reads the final
  // value.
  std::string project_id;
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print(1)\n", std::nullopt}},
                                      .on_request =
                                          [plans, &project_id](const nlohmann::json&) {
                                            // A newer proposal for the same project, with another
                                            // issue, takes the place of the one being prepared.
                                            // The service's answer is well formed, yet it must be
                                            // refused because its proposal is no longer current
                                            // when it arrives.
                                            Proposal newer;
                                            newer.project_id = project_id;
                                            newer.issue_id = "issue-2";
                                            newer.answer = "newer";
                                            ASSERT_TRUE(store_new_proposal(*plans, newer).has_value());
                                          }},
                                     true));
  const std::string id = store_proposal("CREATE_NEW", {});
  project_id = page_->project_id();
  expect_rejection(prepare(id), "APPLY_PLAN_INVALID", kGone);
  EXPECT_EQ(plans_stored(), 0u);
}

TEST_F(PreparePlan, APlanThatBreaksABindingIsNotStored) {
  // The override puts a modify decision into an answer to a create request, so the plan
  // contradicts what was asked.
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print(1)\n", std::nullopt}},
                                      .plan = {{"decision", "MODIFY_PROJECT_APPROVED"}}},
                                     true));
  const std::string id = store_proposal("CREATE_NEW", {});
  // The record keeps its outcome; its body says that the service answered what was refused.
  const auto unbound = prepare(id);
  expect_rejection(unbound, "APPLY_PLAN_INVALID", kPlanBindingMismatch);
  expect_service_answered(unbound, true);
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print(1)\n", std::nullopt}},
                                      .plan = {{"manifest_hash", core::sha256_label("other")}}},
                                     true));
  // The same proposal id is used again: a refused plan does not use up the proposal. This time
  // only the manifest hash is wrong, which has its own message.
  const auto other_manifest = prepare(id);
  expect_rejection(other_manifest, "APPLY_PLAN_INVALID", kPlanManifestMismatch);
  expect_service_answered(other_manifest, true);
  EXPECT_EQ(plans_stored(), 0u);
}

// The plan check folds paths as the writer's rules do, the way a file system that folds case and
// Unicode forms would: paths that fold together are duplicates there, and no plan is kept.
TEST_F(PreparePlan, PathsThatFoldTogetherAreRefusedAsDuplicatesAndNotStored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\uFF21pp.py", "App.py"},      // full-width capital A
      {"\u212Ait.py", "kit.py"},      // the Kelvin sign
      {"\uFF53rc/m.py", "src/m.py"},  // a full-width letter in a folder name
  };
  const std::string id = store_proposal("CREATE_NEW", {});
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(second);
    service_.route(
        std::string(fixture::kCreatePlanRoute),
        fixture::apply_plan({.files = {{first, "a = 1\n", std::nullopt}, {second, "b = 1\n", std::nullopt}}},
                            true));
    expect_rejection(prepare(id), "APPLY_PLAN_INVALID", kPlanPathDuplicate);
    EXPECT_EQ(plans_stored(), 0u);
  }
}

TEST_F(PreparePlan, PreparingTwiceKeepsOnlyTheSecondPlan) {
  service_.route(std::string(fixture::kCreatePlanRoute),
                 fixture::apply_plan({.files = {{"app.py", "print(1)\n", std::nullopt}}}, true));
  const std::string id = store_proposal("CREATE_NEW", {});
  auto first = prepare(id);
  auto second = prepare(id);
  ASSERT_TRUE(first.first && second.first);
  // Each preparation issues a fresh plan id, even for the same proposal and the same answer.
  EXPECT_NE(first.second["planId"], second.second["planId"]);
  auto tables = *page_->states.plans->lock();
  // One entry, not two: the second plan replaces the first, so the id from the first reply no
  // longer finds a plan.
  EXPECT_EQ(tables->plans.size(), 1u);
  EXPECT_TRUE(tables->plans.contains(second.second["planId"].get<std::string>()));
}

}  // namespace
}  // namespace kovra::app
