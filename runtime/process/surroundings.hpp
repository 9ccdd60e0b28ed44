// Who else could change what a step reads and runs, judged right before each program of a step starts
// (and before the built-in static site serves), so that what an earlier step installed is judged too.
//   * Tools read many files from the folder they work in and the folders above it (node_modules, a
//     package.json with workspaces, pnpm-workspace.yaml, .npmrc, .yarnrc, a Cargo.toml with
//     [workspace] and [patch], .cargo/config.toml, rust-toolchain.toml, ...): no list of names could be
//     complete. What decides is who may change those folders. A step of any kind does not start while
//     the project folder or a folder above its real path is one that someone besides the user and root
//     may change (platform/folders nearest_folder_others_may_change, the judgement the private cache
//     folder gets). Folders that only the user and root can change are the user's own machine: tools
//     read from them what they read in the user's terminal.
//   * What the step's environment makes its tools reach is judged the same way
//     (runtime/process/environment_places.hpp): the program it starts, every folder of the PATH its
//     programs get and every link in one, the toolchain's homes (CARGO_HOME or ~/.cargo, RUSTUP_HOME
//     or ~/.rustup, RUSTUP_TOOLCHAIN naming a folder), and HOME when the project lies outside it
//     (tools read their settings there).
//   * For a Node step, every link of the project's own node_modules that the step may follow
//     (runtime/process/module_links.hpp) is judged by where it really ends: into a folder that someone
//     else may change, or to another user's file, stops the step; into the user's own folders it takes
//     part, as in a terminal (npm link, pnpm link:, file: dependencies). A folder of those
//     node_modules that someone else may change stops it too.
// Each refusal names the place it is about, why, and what to do (surroundings_words). Blocking; reads
// only.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/process/module_links.hpp"

namespace kovra::runtime::process {

struct RunCommand;

// Why no step of the project whose root is `project_root` may start where the project lies (the
// project folder or a folder above it): the refusal (naming `what` as not started), or nothing when
// steps may start. The runtime panel shows it from the moment the project is opened; the same words
// refuse each program at its start.
std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what);

// The judgement right before `command` starts with `environment` (the block its program gets): the
// project folder and the folders above it (the project root it names, else the folder it runs in),
// the folders the environment names, and for a Node step the links of the project's own node_modules
// as `memory` remembers their folders.
std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         ModuleLinkMemory& memory);

}  // namespace kovra::runtime::process
