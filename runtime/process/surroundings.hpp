// Who else could change what a step reads and runs, judged right before each program of a step starts
// (and before the built-in static site serves), so that what an earlier step installed is judged too.
// A step of any kind does not start while anything its tools reach on their own is one that someone
// besides the user and root may change (platform/folders PlaceJudge reads that from the real access):
//   * the project folder and every folder above its real path, and the node_modules each of those
//     folders holds (Node and the package managers look for modules and programs in every one);
//   * what the step's environment makes its tools reach (runtime/process/environment_places.hpp): the
//     program it starts, every folder of the PATH its programs get and every program and link in one,
//     the toolchain's homes (CARGO_HOME or ~/.cargo, RUSTUP_HOME or ~/.rustup, RUSTUP_TOOLCHAIN naming
//     a folder), and HOME when the project lies outside it;
//   * the project's whole tree (runtime/process/project_tree.hpp): every folder, file and link in it,
//     each link judged where it leads (every hop of its way, a link to nowhere by the folder its end
//     would be made in), and every folder a link leads to walked as the project's tree is, its own
//     links followed the same way, however far they lead;
//   * what the tools read there on their own (runtime/process/tool_places.hpp): the settings files of
//     the folders above the project and of their .cargo folders, below the home folder and the
//     toolchain homes the settings, programs and modules of one table, the settings files the tools
//     find by rules of their own (npm's global npmrc, a git's system gitconfig), and the step's
//     temporary folder with all it holds.
// The judge fails closed: a part it could not examine (a folder it may pass through but not list, a
// chain of too many links, more entries than one check examines) stops the step as one another user
// may change would. Folders that only the user and root can change are the user's own machine: tools
// read from them what they read in the user's terminal. What the project's own files name as text
// (an include, a workspace pattern, a path dependency) is the project's own code and runs as it would
// there. What is found is one value (surroundings_finding.hpp), and its refusal, which names the place,
// why, and what to do, is worded once (surroundings_words). Blocking; reads only.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "runtime/process/project_tree.hpp"

namespace kovra::runtime::process {

struct RunCommand;

// What the checks remember between starts (the trees they walked). Not safe to share between threads
// by itself: its owner locks it.
struct SurroundingsMemory {
  TreeMemory trees;
};

// The memory of this process's checks: every check reads what the file system shows, the same for
// every caller, so the runner's checks and the panel's share it.
core::Guarded<SurroundingsMemory>& shared_surroundings_memory();

// Why no step of the project whose root is `project_root` may start (naming `what` as not started),
// or nothing when steps may start: everything a start would judge, with the application's own
// environment. The runtime panel shows it from the moment the project is opened and after each
// change; the same words refuse each program at its start.
std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what);

// The tool a refusal of `command` names: the step's own word for it, else the program's name.
std::string tool_of(const RunCommand& command);

// The judgement right before `command` starts with `environment` (the block its program gets): the
// project named by the command (else the folder it runs in), as `memory` remembers its trees.
std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         SurroundingsMemory& memory);

}  // namespace kovra::runtime::process
