// The record of one health check: what happened when a project, or a proposal applied to a
// temporary copy of it, was built and tested on this machine. Every check ends in one of these,
// whatever went wrong; the plans cache keeps it with its proposal, the front end gets it as JSON and
// the service receives it (outputs included, keys redacted) as the evidence of its verdict.
//
// The JSON forms are built as values in memory, members in ascending key order.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// Relative path -> content hash label, ordered by the path's bytes.
using SourceHashMap = std::map<std::string, std::string>;

// The statuses the desktop sets; the service's verdict may replace them with any text.
inline constexpr std::string_view kHealthNotChecked = "NOT_CHECKED";
inline constexpr std::string_view kHealthUnsupported = "UNSUPPORTED";
inline constexpr std::string_view kHealthDeclined = "DECLINED";
inline constexpr std::string_view kHealthCancelled = "CANCELLED";
inline constexpr std::string_view kHealthStale = "STALE";
inline constexpr std::string_view kHealthObserved = "OBSERVED";

// One build or test step as it ran.
struct HealthStep {
  std::string action;  // "build", "test" or "run"
  std::string status;  // the RunStatus text of the step's last command
  std::optional<std::uint32_t> exit_code;
  std::uint64_t elapsed_ms = 0;  // summed over the step's commands
  // All output kept, the last command COMPLETED and no byte replaced while decoding.
  bool output_complete = false;
  std::string output;  // "[stdout]\n" + stdout + "\n[stderr]\n" + stderr
};

struct HealthCheck {
  std::string status{kHealthNotChecked};
  SourceHashMap source_hashes;    // the copy's files (after the proposal, then after Build/Test)
  SourceHashMap original_hashes;  // the project's files as the request saw them
  std::optional<HealthStep> build;
  std::optional<HealthStep> test;             // the step whose action was test or run
  std::optional<std::uint64_t> tests_passed;  // only ever from the service's verdict
  std::string message;                        // Thai, empty when none
  // The project's files the copy that was built and tested did not hold (secret-looking names), by
  // path; set only once steps ran. Kept through the service's verdict, which judges the steps only.
  std::vector<std::string> left_out_of_copy;
};

// {"action","elapsedMs","exitCode","output","outputComplete","status"}; no exit code is null.
core::Json serialize_health_step(const HealthStep& step);

// {"build","message","originalHashes","sourceHashes","status","test","testsPassed"}; an absent step
// or count is null, each map an object with one member per path. A check whose copy lacked files
// also has "leftOutOfCopy", their paths; a check without such files has no such member.
core::Json serialize_health_check(const HealthCheck& check);

// A check that did not run: status "NOT_CHECKED", the message, no steps, empty maps.
HealthCheck health_not_checked(std::string message);

// The sorted path -> content hash map of a scan's files; a path listed twice keeps its later hash.
SourceHashMap source_hash_map(const CatalogSnapshot& scan);

}  // namespace kovra::runtime
