#include "runtime/runs/run_facts.hpp"

#include "runtime/process/facts.hpp"

namespace kovra::runtime::runs {

std::expected<ProjectRuntimeScan, std::string> scan_and_collect_runtime_facts(const ProjectSpace& project) {
  auto catalogue = scan_project_space(project);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto facts = process::collect_runtime_facts(project);
  if (!facts) return std::unexpected(facts.error());
  return ProjectRuntimeScan{std::move(*catalogue), std::move(*facts)};
}

}  // namespace kovra::runtime::runs
