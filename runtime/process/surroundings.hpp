// What the folders around the project would add to a step, judged right before each program of a
// step starts, so that what an earlier step installed is judged too.
//   * npm puts the node_modules/.bin of every folder above a script's folder on the script's PATH,
//     and Node loads a module the project lacks from any node_modules above it: a Node step does not
//     start while a folder above the project's real path holds a node_modules.
//   * cargo reads .cargo/config.toml (and the older .cargo/config) from every folder above the
//     project: a Cargo step does not start while a folder above holds one, but for the one in
//     CARGO_HOME, the user's own.
//   * Inside the project, a node_modules on the step's way up to the project root, its .bin, or a
//     program in that .bin which leads out of the project (a "file:" dependency outside it, a link
//     put there by hand) would run or load something that is not the project's: the Node step does
//     not start either.
// This is a rule about the surroundings, not a guess at what a script's text will start: it holds
// for every spelling of a script. Each refusal names the folder or file it is about and what to do.
// Blocking; reads only.
#pragma once
#include <expected>
#include <string>

#include "runtime/kinds/command.hpp"

namespace kovra::runtime::process {

// Nothing for a command whose step takes nothing from the folders around the project.
std::expected<void, std::string> check_step_surroundings(const StepSurroundings& step,
                                                         const std::string& working_dir);

}  // namespace kovra::runtime::process
