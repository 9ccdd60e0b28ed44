// The operation this desktop plans for a standard project, as an honest service grants it: shared
// by the run tests and the end-to-end test of the runtime panel.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "core/json.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app::testing {

// The operation this desktop plans for `action` ("build", "test" or "run") of the standard project
// in `root` as its files are now: what an honest service sends.
inline core::Json standard_operation(const std::filesystem::path& root, std::string_view action) {
  auto space = runtime::open_project_root(root.string());
  if (!space) throw std::runtime_error(space.error());
  auto facts = runtime::collect_standard_facts(*space);
  if (!facts) throw std::runtime_error(facts.error());
  auto catalogue = runtime::scan_project_space(*space);
  if (!catalogue) throw std::runtime_error(catalogue.error());
  auto project = runtime::parse_project_file(catalogue->manifest, *facts);
  if (!project || !*project) throw std::runtime_error("not a standard project");
  return runtime::build_standard_operation(**project, action);
}

}  // namespace kovra::app::testing
