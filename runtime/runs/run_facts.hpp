// The file work that describes a project to the service before a Build, Test or Run, or before the
// check of whether one can run, done on a blocking thread: the project's catalogue and its runtime
// facts, read together so that the service judges the files it is shown.
#pragma once
#include <expected>
#include <string>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

struct RequirementScan {
  CatalogSnapshot catalogue;
  core::Json runtime_facts;
};

// The scan, then the facts; the first failure's text (the scan is dropped when the facts fail).
std::expected<RequirementScan, std::string> scan_for_requirements(const ProjectSpace& project);

}  // namespace kovra::runtime::runs
