// What a Node project folder holds for the tools that look things up by name: the scripts and yarn
// workspaces of its package.json, the packages of its node_modules, the programs of node_modules/.bin,
// and the pnpm workspace it lies in. Everything is reached through descriptors beneath the project
// root: the folders down to node_modules through no link and no mount, and inside node_modules only
// through links that stay inside it (package managers link packages there), so what is found here is
// the project's own. The executor's argument check (runtime/process/argument_check.hpp) asks these
// before a run. Blocking; reads only.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// `folder` in each call is a folder of the project relative to its root ("" for the root, no "." or
// ".." part).

// Whether the node_modules of `folder` holds the package `package` ("name" or "@scope/name") so that
// Node's lookup of the name, or of `subpath` below it, ends there and never goes on to a node_modules
// above: the package's folder with a package.json, and then an "exports" map, or (for the package
// itself) a "main" entry or an index file, or (for a subpath) the file itself, with one of the
// extensions Node tries, or its index file.
bool holds_package(const ProjectSpace& project, std::string_view folder, std::string_view package,
                   std::string_view subpath);

// Whether node_modules/.bin of `folder` holds the program `name`: a regular file that can be run,
// reached through no link that leaves node_modules.
bool holds_program(const ProjectSpace& project, std::string_view folder, std::string_view name);

// Whether "pnpm-workspace.yaml" lies in `folder` or a folder above it inside the project: pnpm takes
// the nearest one upwards as its workspace, so with none inside it would find one above the project.
bool holds_pnpm_workspace(const ProjectSpace& project, std::string_view folder);

// The package.json of `folder`, read through the project preview and parsed (a repeated key keeps
// its last value). The preview's message, or "" when the text is not JSON.
std::expected<core::Json, std::string> read_package_manifest(const ProjectSpace& project,
                                                             std::string_view folder);

// The script of that name in a parsed package.json, when it has one as a text.
const std::string* package_script(const core::Json& manifest, std::string_view name);

struct YarnWorkspace {
  std::string folder;  // relative to the project root
  std::string name;    // its package.json's "name", or empty
};

// The workspaces yarn finds from the package.json of `folder` (its "workspaces", a list or the
// "packages" list of an object): each pattern is a folder, or a folder followed by "/*" for each
// folder in it; a folder counts when it holds a package.json. Fails with the first pattern that
// could lead out of the project (an absolute path, a ".." part, a link among the folders it names)
// or that uses more of a glob than that.
std::expected<std::vector<YarnWorkspace>, std::string> yarn_workspaces(const ProjectSpace& project,
                                                                       std::string_view folder,
                                                                       const core::Json& manifest);

}  // namespace kovra::runtime
