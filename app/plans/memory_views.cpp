/*
 * Builds one view per plan file in a single pass, so views[i] describes plan.files[i].
 */
#include "app/plans/memory_views.hpp"

namespace kovra::app {

std::vector<runtime::memory::PlanFileView> memory_file_views(const PlanRef& plan) {
  std::vector<runtime::memory::PlanFileView> views;
  views.reserve(plan.files.size());
  for (const PlanFile& file : plan.files) {
    runtime::memory::PlanFileView view{file.path, file.content, std::nullopt};
    // Without a hash, original stays nullopt.
    if (file.original_hash) view.original = file.original;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace kovra::app
