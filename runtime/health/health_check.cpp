/*
 * Turns a health check into JSON and builds two values: the record of a check that did not run,
 * and a path-to-hash map from a scan. The check's serializer passes each step that exists to the
 * step serializer and writes absent optionals as null, which keeps an exit code or test count of 0
 * distinct from none.
 */
#include "runtime/health/health_check.hpp"

#include <utility>

namespace kovra::runtime {
namespace {

core::Json hash_map_value(const SourceHashMap& map) {
  // Starts as an object so that an empty map is written as {} and not as null.
  core::Json object = core::Json::object();
  for (const auto& [path, hash] : map) object[path] = hash;
  return object;
}

core::Json optional_step(const std::optional<HealthStep>& step) {
  return step ? serialize_health_step(*step) : core::Json(nullptr);
}

}  // namespace

core::Json serialize_health_step(const HealthStep& step) {
  core::Json value = core::Json::object();
  value["action"] = step.action;
  value["status"] = step.status;
  value["exitCode"] = step.exit_code ? core::Json(*step.exit_code) : core::Json(nullptr);
  value["elapsedMs"] = step.elapsed_ms;
  value["outputComplete"] = step.output_complete;
  value["output"] = step.output;
  return value;
}

core::Json serialize_health_check(const HealthCheck& check) {
  core::Json value = core::Json::object();
  value["status"] = check.status;
  value["sourceHashes"] = hash_map_value(check.source_hashes);
  value["originalHashes"] = hash_map_value(check.original_hashes);
  value["build"] = optional_step(check.build);
  value["test"] = optional_step(check.test);
  value["testsPassed"] = check.tests_passed ? core::Json(*check.tests_passed) : core::Json(nullptr);
  value["message"] = check.message;
  // Added only when there is something to list, so readers must accept its absence.
  if (!check.left_out_of_copy.empty()) value["leftOutOfCopy"] = check.left_out_of_copy;
  return value;
}

HealthCheck health_not_checked(std::string message) {
  HealthCheck check;
  check.status = kHealthNotChecked;
  check.message = std::move(message);
  return check;
}

SourceHashMap source_hash_map(const CatalogSnapshot& scan) {
  SourceHashMap map;
  // Overwrites on a repeated path, where a plain insert would keep the earlier hash.
  for (const FileHash& file : scan.manifest) map.insert_or_assign(file.path, file.content_hash);
  return map;
}

}  // namespace kovra::runtime
