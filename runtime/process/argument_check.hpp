// The executor's half of the argument boundary: what the text of a package tool's arguments cannot
// tell (argument_places.hpp), settled against the project's files before anything runs.
//   * Every place the arguments name stays inside the project on the disk too: no link and no mount
//     on the way out.
//   * A module an option loads by its bare name, and a program a package runner starts ("npm exec",
//     "pnpm exec", "yarn exec", pnpm's and yarn's program in place of a missing script), is held by
//     the project's own node_modules, so the tool's lookup ends inside it and nothing is fetched.
//   * Words handed to a script of package.json are read by the rules of the tool the script calls
//     when the script is one plain call of a tool of the list, its own words first, and are refused
//     otherwise (several commands, a pipe, a variable, quoting, another program), and when the manager
//     would hand them to the scripts of other packages.
//   * pnpm's workspace lies in the project, and so do yarn's workspaces; a command run in a yarn
//     workspace is read by the same rules in that folder.
// A refusal is "Server operation violates executor boundary: " followed by the refusal's text
// (argument_refusals.hpp). Blocking; reads only.
#pragma once
#include <expected>
#include <string>

#include "runtime/kinds/operation.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::process {

// `operation` is a package tool's operation that the operation boundary accepted; `project` is the
// open project its manifest path is relative to.
std::expected<void, std::string> check_arguments_in_project(const ProjectSpace& project,
                                                            const Operation& operation);

}  // namespace kovra::runtime::process
