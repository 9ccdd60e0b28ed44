/*
 * Joins the project scan and the process facts into one RequirementScan, moving both results into
 * it and passing on the error text of whichever step fails.
 */
#include "runtime/runs/run_facts.hpp"

#include "runtime/process/facts.hpp"

namespace kovra::runtime::runs {

std::expected<RequirementScan, std::string> scan_for_requirements(const ProjectSpace& project) {
  auto catalogue = scan_project_space(project);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto facts = process::collect_runtime_facts(project);
  if (!facts) return std::unexpected(facts.error());
  return RequirementScan{std::move(*catalogue), std::move(*facts)};
}

}  // namespace kovra::runtime::runs
