// The last checks before a command starts: the files a run needs are in the project and reached
// without links, the build output folder is a real folder held open for the run, and what already
// exists at the expected outputs is a plain tree under "target".
//
// The checks of a command's required paths are those of the Node runtime (typescript_runtime); the
// target folder and output checks here are fd-relative and never follow a link.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kinds/command.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime::process {

// Makes sure "target" under the working folder is a real folder (created when missing) and adds the
// open handles of the working folder and of "target" to the held handles.
std::expected<void, std::string> lock_target_dir(HeldHandles& held, const std::string& working_dir);

// Whatever exists at the outputs is a plain tree of single-link files under root/target, at most
// 5000 paths in all.
std::expected<void, std::string> check_target_outputs(const std::string& root,
                                                      const std::vector<std::string>& outputs);

}  // namespace kovra::runtime::process
