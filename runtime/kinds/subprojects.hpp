// Node sub-projects and Cargo packages inside a Project Space: which manifest paths are acceptable,
// and opening a Node sub-project's folder as a project of its own without leaving the folder the
// user opened.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// The folder the user opened, that tool lookups measure against: the record's captured root, or its
// own root for a record that was put together without one (never "no folder at all").
inline const std::string& captured_root_of(const ProjectSpace& project) {
  return project.captured_root.empty() ? project.root : project.captured_root;
}

// At most 240 bytes and four "/"-separated components, the last exactly "package.json"; no NUL, ":"
// or "\"; no component empty, beginning with ".", or named dist, build, target, vendor, node_modules.
bool is_node_manifest_path(std::string_view path);

// A path ending in "Cargo.toml" whose sibling "package.json" would be an acceptable Node manifest.
bool node_manifest_beside_cargo(std::string_view path);

// The Project Space of the folder that holds the manifest (the project itself for the root
// manifest), keeping the captured root of the project it was opened from.
// "Invalid in-project Node manifest", "Node project directory missing",
// "Node project directory cannot be a link", "Node project outside captured root", or the messages
// of the preview and of opening the folder.
std::expected<ProjectSpace, std::string> open_node_manifest_dir(const ProjectSpace& project,
                                                                std::string_view manifest_path);

}  // namespace kovra::runtime
