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
// why, and what to do, is worded once (surroundings_words). Reads only.
//
// A check never waits for ever: a read of a mount whose server or daemon has stopped would. So the
// checks that someone waits for (a press, the panel) run on a thread of their own while their caller
// waits at most until one read has gone unanswered for a few seconds (platform/folders/place_reads.hpp),
// and for its stop: a place that does not answer counts as one the check cannot look at, and the step
// is refused naming it and the mount it lies on. The check left waiting ends on its own once the place
// answers; until then no check reads that place again (it fails at once there), and the memory it holds
// is left to it: the others take a fresh one, so one project's stuck check holds up no other check.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <atomic>

#include "platform/folders/retiring_share.hpp"
#include "runtime/process/project_tree.hpp"

namespace kovra::runtime::process {

struct RunCommand;

// What the checks remember between starts (the trees they walked). Not safe to share between threads
// by itself: its owner holds it.
struct SurroundingsMemory {
  TreeMemory trees;
};

// The memory of this process's checks: every check reads what the file system shows, the same for
// every caller, so the runner's checks and the panel's share it, one check at a time (a check whose
// read stalled keeps the one it holds, and the others go on with a fresh one).
platform::folders::RetiringShare<SurroundingsMemory>& shared_surroundings_memory();

// The caller's stop came before the check's answer.
struct CheckStopped {};

// Why no step of the project whose root is `project_root` may start (naming `what` as not started),
// or nothing when steps may start: everything a start would judge, with the application's own
// environment, on a thread of its own (a place that does not answer refuses). The runtime panel shows
// it from the moment the project is opened and after each change; the same words refuse each program
// at its start. With `stop`, its wait also ends when `stop` is set.
std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what);
std::expected<std::optional<std::string>, CheckStopped> steps_refused_where_it_lies(
    const std::string& project_root, std::string_view what, const std::atomic<bool>& stop);

// The tool a refusal of `command` names: the step's own word for it, else the program's name.
std::string tool_of(const RunCommand& command);

// Why `command` may not start with `environment` (the block its program gets), or nothing when it
// may: the check right before its start, on a thread of its own with the shared memory, its wait ended
// by `stop` or by a place that does not answer (which refuses).
std::expected<std::optional<std::string>, CheckStopped> step_refused_before_start(
    const RunCommand& command, std::span<const std::string> environment, const std::atomic<bool>& stop);

// The judgement right before `command` starts with `environment`, on the caller's thread: the project
// named by the command (else the folder it runs in), as `memory` remembers its trees. A place known not
// to answer refuses as it does above; one that does not answer yet is waited for.
std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         SurroundingsMemory& memory);

}  // namespace kovra::runtime::process
