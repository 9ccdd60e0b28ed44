// The apply-plan request on a real project folder: routes, the exact body, originals in byte order of path, the
// 1,500,000-byte limit, the finalization receipt and a cancelled read.
#include "app/plans/apply_plan_request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Each test gets its own folder, project table and hand-moved clock. The same origin_ goes into
// the scan and into the request, because the origin stands for the permission's workspace id and
// the two must agree. Files have to be written before proposal() is called, since the scan inside
// it records the folder as it is at that moment.
class PlanRequest : public ::testing::Test {
 protected:
  // Opens the folder as it is now and builds a proposal whose turn scanned it; `supplied` are the
  // files the service received (path -> content), in the order given.
  Proposal proposal(const std::string& action,
                    const std::vector<std::pair<std::string, std::string>>& supplied) {
    // Opening the root again on a second call replaces the held project space, so a test can
    // change files and build a second proposal from the new state.
    auto space = runtime::open_project_root(project_.root().string());
    EXPECT_TRUE(space.has_value());
    **projects_.space.lock() = *space;
    auto context = scan_project_sources(origin_, projects_, Json{{"project_id", space->id}}, false);
    EXPECT_TRUE(context.has_value()) << context.error().message;
    // The scan alone leaves no source that the request would send; no service answers here, so the
    // test fills in the descriptors itself. Each one holds the hash label of the content the
    // service is said to have received.
    for (const auto& [path, content] : supplied)
      (**context->descriptors->lock())[path] = core::sha256_label(content);
    // Age starts at zero on the test's clock and no health check holds the proposal, so it stays
    // live until the clock has moved 600 s.
    Proposal p;
    p.project_id = space->id;
    p.issue_id = "issue-1";
    p.answer = "answer";
    p.stored_at = clock_.now();
    p.confirmed_intent = Json{{"action", action}, {"raw_intent_hash", std::string(64, 'a')}};
    p.source_context = std::make_shared<SourceContext>(std::move(*context));
    return p;
  }
  runtime::testing::TempProject project_;
  Projects projects_;
  core::ManualClock clock_;
  core::CancellationToken cancel_;
  const std::string origin_ = "https://kovra.example";
};

TEST_F(PlanRequest, ACreateProposalOnAnEmptyProject) {
  Proposal p = proposal("CREATE_NEW", {});
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->route, "/v1/apply/create-project-plan");
  EXPECT_TRUE(request->original_files.empty());
  EXPECT_EQ(request->body, (Json{{"project_id", p.project_id},
                                 {"issue_id", "issue-1"},
                                 {"raw_intent_hash", std::string(64, 'a')},
                                 {"proposed_response", "answer"}}));
  // Without a raw intent hash the member is null.
  p.confirmed_intent.erase("raw_intent_hash");
  EXPECT_TRUE(request_apply_plan(p, projects_, origin_, cancel_, clock_)->body["raw_intent_hash"].is_null());
}

TEST_F(PlanRequest, ACreateProposalNeedsAnEmptyScan) {
  // Written before the proposal is built, so the turn's scan is not empty and the create route is
  // refused.
  project_.write("app.py", "print(1)\n");
  Proposal p = proposal("CREATE_NEW", {});
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().code, "APPLY_PLAN_INVALID");
  EXPECT_EQ(request.error().message, kCreateNeedsEmptyProject);
}

TEST_F(PlanRequest, TheFinalizationReceiptIsCopied) {
  Proposal p = proposal("CREATE_NEW", {});
  // The proposal holds its context as const, so the permission is added to a copy and the copy is
  // put in its place.
  SourceContext context = *p.source_context;
  auto grant = std::make_shared<ResultPermission>();
  grant->granted_at = clock_.now();
  // The clock does not move after the grant, so its 60 s have not run out when the request is
  // checked.
  grant->lifetime = std::chrono::milliseconds(60'000);
  grant->ticket = Json{{"ticket", "t-1"}, {"n", 1}};
  context.result_permission = grant;
  p.source_context = std::make_shared<SourceContext>(context);
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->body["_native_finalization_receipt"], grant->ticket);
}

// In byte order 'B' (0x42) comes before 'a' (0x61), so src/B.py leads although it was written and
// supplied second. An order that ignores case would put src/a.py first and fail here.
TEST_F(PlanRequest, AModifyProposalSendsOriginalsInByteOrder) {
  project_.write("src/a.py", "A = 1\n");
  project_.write("src/B.py", "B = 1\n");
  project_.write("other.py", "O = 1\n");  // not supplied to the service: not sent
  Proposal p = proposal("MODIFY_BEHAVIOR", {{"src/a.py", "A = 1\n"}, {"src/B.py", "B = 1\n"}});
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->route, "/v1/apply/modify-project-plan");
  const Json expected = Json::array(
      {Json{{"uri", "src/B.py"}, {"content", "B = 1\n"}}, Json{{"uri", "src/a.py"}, {"content", "A = 1\n"}}});
  EXPECT_EQ(request->body["original_files"], expected);
  ASSERT_EQ(request->original_files.size(), 2u);
  EXPECT_EQ(request->original_files[0], expected[0]);
  EXPECT_FALSE(request->body.contains("_native_finalization_receipt"));
  // Four members common to both routes plus original_files; no receipt, as the context has no
  // result permission.
  EXPECT_EQ(request->body.size(), 5u);
}

TEST_F(PlanRequest, AModifyProposalWithoutSuppliedSources) {
  project_.write("app.py", "print(1)\n");
  // The folder holds a file, but without a descriptor it does not count as a source for the
  // proposal.
  Proposal p = proposal("MODIFY_BEHAVIOR", {});
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().code, "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(request.error().message, kNoSourcesForProposal);
}

TEST_F(PlanRequest, TheOriginalsLimitCountsPathsAndContents) {
  const std::string a(750'000, 'a');
  // The 8 bytes are the two paths, "a.py" and "b.py". Contents of 750,000 and 749,992 bytes plus
  // these 8 make exactly 1,500,000, which is still accepted.
  const std::string b(1'500'000 - 8 - a.size(), 'b');
  project_.write("a.py", a);
  project_.write("b.py", b);
  Proposal p = proposal("MODIFY_BEHAVIOR", {{"a.py", a}, {"b.py", b}});
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_TRUE(request.has_value()) << request.error().message;

  // File and descriptor grow by the same byte, so the hashes still agree and the total of
  // 1,500,001 is the reason for the refusal.
  project_.write("b.py", b + "b");
  Proposal over = proposal("MODIFY_BEHAVIOR", {{"a.py", a}, {"b.py", b + "b"}});
  auto refused = request_apply_plan(over, projects_, origin_, cancel_, clock_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(refused.error().message, kOriginalsTooLarge);
}

TEST_F(PlanRequest, ACancelledRequestReadsNothing) {
  project_.write("app.py", "print(1)\n");
  Proposal p = proposal("MODIFY_BEHAVIOR", {{"app.py", "print(1)\n"}});
  cancel_.cancel();
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().code, "CANCELLED");
}

TEST_F(PlanRequest, TheProposalMustBeLive) {
  Proposal p = proposal("CREATE_NEW", {});
  // 600 s is the first age that no longer counts as live; at 599 s the proposal would pass.
  clock_.advance(std::chrono::seconds(600));
  auto request = request_apply_plan(p, projects_, origin_, cancel_, clock_);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().message, kProposalExpired);
}

}  // namespace
}  // namespace kovra::app
