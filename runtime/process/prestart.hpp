// The last checks before a command starts: the files a run needs are in the project and reached
// without links, the build output folder is a real folder held open for the run, and what already
// exists at the expected outputs is a plain tree under "target".
//
// These are the runner's own small versions of checks that the project-file layer and the project
// kinds offer as well; they are fd-relative and never follow a link.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process/command.hpp"

namespace kovra::runtime::process {

// The absolute path of an existing regular file inside root, reached without links.
// "Node runtime path invalid", "Node runtime file unavailable", "Node runtime does not follow links",
// "Node runtime path outside project".
std::expected<std::string, std::string> check_runtime_path(const std::string& root, std::string_view rel);

// A tool under "node_modules/" (links inside node_modules are followed, as package managers make them).
std::expected<std::string, std::string> dependency_tool_path(const std::string& root, std::string_view rel);

// Every required path of the command: node_modules paths as dependency tools, others with
// check_runtime_path; the first failure.
std::expected<void, std::string> check_operation_paths(const RunCommand& command);

// Makes sure "target" under the working folder is a real folder (created when missing) and adds the
// open handles of the working folder and of "target" to the held handles.
std::expected<void, std::string> lock_target_dir(HeldHandles& held, const std::string& working_dir);

// Whatever exists at the outputs is a plain tree of single-link files under root/target, at most
// 5000 paths in all.
std::expected<void, std::string> check_target_outputs(const std::string& root,
                                                      const std::vector<std::string>& outputs);

}  // namespace kovra::runtime::process
