// The Node sub-projects and Cargo packages a Project Space holds, each with its facts: what the
// runtime facts tell the service about every package.json and Cargo.toml below the root.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// At most this many Node sub-projects are described; each costs a full scan and a Node.js start.
inline constexpr std::size_t kNodeSubprojectsMax = 8;

// [{"content_hash", "manifest", "observation": Node facts}] for every "package.json" below the root,
// in scan order, each folder opened as a project of its own. Any failure fails the whole discovery:
// "Too many Node subprojects; maximum eight observations", or the message of the scan, of opening
// the folder or of its facts.
std::expected<core::Json, std::string> discover_node_subprojects(const ProjectSpace& project);

// [{"content_hash", "manifest", "observation": {"autobins", "bin", "metadata_trunk", "parse_error"}}]
// for every acceptable Cargo manifest of the scan, in scan order.
std::expected<core::Json, std::string> discover_cargo_packages(const ProjectSpace& project);

// [{"build_output", "build_output_exists", "configuration_review", "dependencies_present", "entry",
// "entry_exists", "manifest"}] for the first eight acceptable Node manifests of the scan, the root
// one included, in scan order; further manifests and unacceptable paths are left out without a
// word. "entry" and "build_output" are the manifest's folder prefix with "index.html" and
// "dist/index.html", each checked as a runtime path of the sub-project; "dependencies_present" is
// true only for a real "node_modules" folder (no link). What the failure review and the web review
// tell the service about the project's front ends. The scan's, the folder's or the configuration
// review's message fails the whole call.
std::expected<core::Json, std::string> node_subproject_facts(const ProjectSpace& project);

// After a completed dependency installation: opens the folder of the project-relative Node manifest
// as a project of its own ("Invalid in-project Node manifest", "Node project outside captured root",
// "Node project directory missing") and writes its dependency receipt
// "node_modules/.kovra-dependencies.json"; either step's message on failure.
std::expected<void, std::string> record_node_dependency_receipt(const ProjectSpace& project,
                                                                std::string_view manifest);

}  // namespace kovra::runtime
