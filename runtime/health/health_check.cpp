#include "runtime/health/health_check.hpp"

#include <utility>

namespace kovra::runtime {

HealthCheck health_not_checked(std::string message) {
  HealthCheck check;
  check.status = "NOT_CHECKED";
  check.message = std::move(message);
  return check;
}

SourceHashMap source_hash_map(const CatalogSnapshot& scan) {
  SourceHashMap map;
  for (const FileHash& file : scan.manifest) map.insert_or_assign(file.path, file.content_hash);
  return map;
}

}  // namespace kovra::runtime
