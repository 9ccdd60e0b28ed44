// The comparisons with which Apply refuses a fresh service plan that differs from the
// plan the user inspected in the Diff.
#pragma once
#include "app/plans/cache/plans.hpp"
#include "core/json.hpp"

namespace kovra::app {

// Equal when project_id, issue_id, operation, manifest_hash and files (same length, each PlanFile
// equal in every field, in order) are equal byte for byte; plan_id, proposal_id, retention and
// writable are not compared.
bool plan_identity_equal(const PlanRef& a, const PlanRef& b);

// The retention values of two plans as JSON values: equal kinds and contents (1 and 1.0 differ),
// object members in any order.
bool retention_equal(const PlanRef& a, const PlanRef& b);

}  // namespace kovra::app
