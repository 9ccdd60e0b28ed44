// Which programs a Node operation may run and which project files a Node run may rely on. A Node
// operation never runs a program inside the project, except the scripts of the project's own
// "node_modules", and never follows a link out of the project.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process/command.hpp"
#include "runtime/project_scan.hpp"

namespace kovra::runtime {

// The display form of a path: invalid UTF-8 replaced by U+FFFD, and a Windows verbatim prefix
// ("\\?\UNC\" becomes "\\", "\\?\" is dropped) removed should one ever reach us in a text.
std::string strip_verbatim_prefix(std::string_view path);

// A configuration path that stays in the project: non-empty, not absolute, no "\" or ":", and no
// component "..", ".git", ".env", ".aws" or ".codex". Nothing touches the disk.
bool is_project_relative_path(std::string_view path);

// The absolute path of an existing regular file inside root, reached without links.
// "Node runtime path invalid", "Node runtime file unavailable", "Node runtime does not follow links",
// "Node runtime path outside project".
std::expected<std::string, std::string> check_runtime_path(const std::string& root, std::string_view rel);

// A script under "node_modules/" (links inside node_modules are followed, as package managers make
// them, but the result must stay inside node_modules).
std::expected<std::string, std::string> dependency_tool_path(const std::string& root, std::string_view rel);

// Every required path of the command: node_modules paths as dependency tools, others with
// check_runtime_path; the first failure.
std::expected<void, std::string> check_operation_paths(const process::RunCommand& command);

// The script of "tsc", "vite" or "vitest" in the project's own node_modules; "Unsupported Node tool".
std::expected<std::string, std::string> node_tool_path(const ProjectSpace& project, std::string_view tool);

// The command-line script of "npm", "pnpm" or "yarn" beside the installed Node.js (its prefix's
// lib/node_modules) or under the prefix of a PATH entry; never one inside the opened project.
std::expected<std::string, std::string> resolve_package_manager(const ProjectSpace& project,
                                                                std::string_view manager);

// A command that runs Node.js in the project folder with the given arguments (a script, when there
// is one, already first), bound to exactly the "package.json" that was previewed.
std::expected<process::RunCommand, std::string> prepare_node_operation(
    const ProjectSpace& project, process::Action action, std::vector<std::string> arguments,
    std::vector<std::string> required_paths);

}  // namespace kovra::runtime
