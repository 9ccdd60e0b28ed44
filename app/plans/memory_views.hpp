// The apply step's views of a plan's files for the memory checks (check_server_retention): path, new
// content and original text, in plan order. A file that the plan creates has no original, decided by
// the plan's create mode (no original hash), never by an empty original text: an existing empty file
// is an original of zero bytes.
#pragma once
#include <vector>

#include "app/plans/cache/plans.hpp"
#include "runtime/memory/retention_checks.hpp"

namespace kovra::app {

std::vector<runtime::memory::PlanFileView> memory_file_views(const PlanRef& plan);

}  // namespace kovra::app
