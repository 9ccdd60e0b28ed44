/*
 * Copies plan files field by field into the writer's form, keeping their order and leaving the
 * original content behind.
 */
#include "app/plans/cache/plan_files.hpp"

namespace kovra::app {

std::vector<runtime::PlanFile> to_writer_files(std::span<const PlanFile> files) {
  std::vector<runtime::PlanFile> out;
  out.reserve(files.size());
  for (const PlanFile& file : files) {
    out.push_back(runtime::PlanFile{file.path, file.content, file.content_hash, file.original_hash});
  }
  return out;
}

}  // namespace kovra::app
