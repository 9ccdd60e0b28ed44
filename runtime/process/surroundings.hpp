// Who else could change what a step reads around the project, judged right before each program of a
// step starts (and before the built-in static site serves), so that what an earlier step installed
// is judged too.
//   * Tools read many files from the folders above the one they work in (node_modules, a package.json
//     with workspaces, pnpm-workspace.yaml, .npmrc, .yarnrc, a Cargo.toml with [workspace] and
//     [patch], .cargo/config.toml, rust-toolchain.toml, ...): no list of names could be complete. What
//     decides is who may change those folders. A step of any kind does not start while a folder above
//     the project's real path is owned by another user than this one and root, or may be written by
//     another user, group or world, sticky or not (platform/folders folder_others_may_change_above,
//     the judgement the private cache folder gets). Folders that only the user and root can change are
//     the user's own machine: tools read from them what they read in the user's terminal.
//   * Inside the project, an entry of the project's own node_modules (a package, a package of an
//     @scope folder, a program of .bin) in a folder from the step's folder up to the project root that
//     leads out of the project would load or run what is not the project's: a Node step does not
//     start. A link that stays inside the project is fine.
// Each refusal names the folder or entry it is about and what to do. Blocking; reads only.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::runtime::process {

struct RunCommand;

// Why no step of the project whose root is `project_root` may start where the project lies: the
// refusal (naming `what` as not started), or nothing when steps may start. The runtime panel shows it
// from the moment the project is opened; the same words refuse each program at its start.
std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what);

// The judgement right before `command` starts: the folders above its project (the project root it
// names, else the folder it runs in), and for a Node step the links of the project's own node_modules
// from the folder it runs in up to the project root.
std::expected<void, std::string> check_step_surroundings(const RunCommand& command);

}  // namespace kovra::runtime::process
