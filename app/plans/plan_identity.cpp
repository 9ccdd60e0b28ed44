/*
 * Decides whether two plans would write the same thing: files are compared in order and a
 * different count fails, while retention is a separate test that the caller has to ask for as
 * well.
 */
#include "app/plans/plan_identity.hpp"

#include <algorithm>

namespace kovra::app {
namespace {

bool same_file(const PlanFile& a, const PlanFile& b) {
  return a.path == b.path && a.original == b.original && a.content == b.content &&
         a.content_hash == b.content_hash && a.original_hash == b.original_hash;
}

}  // namespace

bool plan_identity_equal(const PlanRef& a, const PlanRef& b) {
  return a.project_id == b.project_id && a.issue_id == b.issue_id && a.operation == b.operation &&
         a.manifest_hash == b.manifest_hash && std::ranges::equal(a.files, b.files, same_file);
}

bool retention_equal(const PlanRef& a, const PlanRef& b) { return core::equal(a.retention, b.retention); }

}  // namespace kovra::app
