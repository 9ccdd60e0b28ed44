// The result of a proposal's health check, as far as the plans subsystem reads it: which project
// files the check saw (originalHashes: the project's files when the check started; sourceHashes: the
// files it checked). The health checks themselves (subsystem 12) fill it; the plans cache only keeps
// it, and the Apply approval compares originalHashes with a fresh scan (app/plans/proposal_checks).
#pragma once
#include <map>
#include <string>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// Relative path -> content hash label, ordered by path.
using SourceHashMap = std::map<std::string, std::string>;

struct HealthCheck {
  std::string status;  // e.g. "PASSED", "FAILED", "NOT_CHECKED"
  SourceHashMap source_hashes;
  SourceHashMap original_hashes;
  std::string message;
};

// A check that did not run: status "NOT_CHECKED", the message, empty maps.
HealthCheck health_not_checked(std::string message);

// The sorted path -> content hash map of a scan's files.
SourceHashMap source_hash_map(const CatalogSnapshot& scan);

}  // namespace kovra::runtime
