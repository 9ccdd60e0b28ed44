// The places where the project's Rust sources read files by a literal path: every `include_str!`
// macro and every `ServeDir::new` call whose first argument is a quoted string, with what the
// literal is relative to. It tells a review of a failed front-end build which project files the Rust
// side consumes by name. Only reads, through the Project Space.
#pragma once
#include <expected>
#include <string>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// [{"content_hash", "literal", "operation", "path", "permission", "relative_to"}] in catalogue order
// of the ".rs" files and match order within a file; the scan's or a read's message on failure (no
// partial list).
std::expected<core::Json, std::string> review_rust_asset_paths(const ProjectSpace& project);

}  // namespace kovra::runtime
