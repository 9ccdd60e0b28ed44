// A fresh service plan is the inspected plan when only its plan id, proposal id or writable flag
// differ; any difference in what would be written is a different plan.
#include "app/plans/plan_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

// Each call builds a new, equal plan, so a test can alter one copy and compare it with an
// untouched one.
PlanRef inspected() {
  PlanRef plan;
  plan.plan_id = "plan-1";
  plan.proposal_id = "proposal-1";
  plan.project_id = "project-1";
  plan.issue_id = "issue-1";
  plan.manifest_hash = core::sha256_label("m");
  plan.operation = "modify";
  plan.writable = true;
  plan.retention = core::Json{{"keep", core::Json::array({1, 2})}, {"mode", "turn"}};
  // Both files have the same texts and hashes, so only the path tells them apart; swapping them is
  // noticed by path alone.
  for (const char* path : {"src/a.py", "src/b.py"}) {
    PlanFile file;
    file.path = path;
    file.original = "old";
    file.original_hash = core::sha256_label("old");
    file.content = "new";
    file.content_hash = core::sha256_label("new");
    plan.files.push_back(file);
  }
  return plan;
}

TEST(PlanIdentity, IdsRetentionAndTheWritableFlagAreNotCompared) {
  PlanRef fresh = inspected();
  fresh.plan_id.clear();
  fresh.proposal_id = "proposal-2";
  fresh.writable = false;
  // Even a lost retention leaves the plans equal here, so a caller relying on plan_identity_equal
  // alone would miss it; retention_equal has to be called too.
  fresh.retention = nullptr;
  EXPECT_TRUE(plan_identity_equal(inspected(), fresh));
}

TEST(PlanIdentity, AnyDifferenceInWhatIsWrittenIsAnotherPlan) {
  // Each entry changes one thing and leaves the rest as it was. Altered content keeps its old hash
  // and manifest, for example, so comparing hashes alone would not be enough.
  const std::function<void(PlanRef&)> changes[] = {
      [](PlanRef& p) { p.project_id = "project-2"; },
      [](PlanRef& p) { p.issue_id = "issue-2"; },
      [](PlanRef& p) { p.operation = "create"; },
      [](PlanRef& p) { p.manifest_hash = core::sha256_label("other"); },
      [](PlanRef& p) { p.files.pop_back(); },
      [](PlanRef& p) { std::swap(p.files[0], p.files[1]); },
      [](PlanRef& p) { p.files[1].path = "src/B.py"; },
      [](PlanRef& p) { p.files[1].content = "new "; },
      [](PlanRef& p) { p.files[1].content_hash = core::sha256_label("x"); },
      [](PlanRef& p) { p.files[1].original = "older"; },
      [](PlanRef& p) { p.files[1].original_hash.reset(); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    PlanRef fresh = inspected();
    changes[i](fresh);
    // The index names the failing entry, counting from 0: 4 is the removed file, 10 the cleared
    // original hash.
    EXPECT_FALSE(plan_identity_equal(inspected(), fresh)) << i;
  }
}

TEST(PlanIdentity, RetentionComparesKindsAndContentsInAnyMemberOrder) {
  PlanRef fresh = inspected();
  fresh.retention = core::parse_json(R"({"mode":"turn","keep":[1,2]})").value();
  EXPECT_TRUE(retention_equal(inspected(), fresh));
  // 1.0 equals 1 as a number but is another JSON kind, so it counts as a change.
  fresh.retention = core::parse_json(R"({"mode":"turn","keep":[1.0,2]})").value();
  EXPECT_FALSE(retention_equal(inspected(), fresh));
  // Members may come in any order, array elements may not.
  fresh.retention = core::parse_json(R"({"mode":"turn","keep":[2,1]})").value();
  EXPECT_FALSE(retention_equal(inspected(), fresh));
  fresh.retention = nullptr;
  EXPECT_FALSE(retention_equal(inspected(), fresh));
}

}  // namespace
}  // namespace kovra::app
