// The plan's files in the project writer's form: the one conversion that every step handing a
// plan to the writer or to its validator uses (retained draft validation, the apply engine).
#pragma once
#include <span>
#include <vector>

#include "app/plans/cache/plans.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::app {

// In plan order: path, new content, its hash and the original's hash (absent in a create plan).
std::vector<runtime::PlanFile> to_writer_files(std::span<const PlanFile> files);

}  // namespace kovra::app
