// The records a run is made of: the prepared command, its result, and the stdin slot shared between
// a run's owner, the runner and program input.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "platform/process/fd.hpp"
#include "runtime/files/file_access.hpp"

namespace kovra::runtime::process {

enum class Action { Build, Test, Run };

// "build", "test" or "run".
std::string_view action_text(Action action);
// The action a text names ("build", "test" or "run", byte for byte); nothing for any other text.
std::optional<Action> action_from_text(std::string_view text);

// File and folder handles a command keeps open, by path, so that what was checked stays what runs:
// the checked manifest and, for a build that writes outputs, the folders down to "target".
using HeldHandles = std::map<std::string, platform::process::UniqueFd>;

// Everything a command keeps open from its checks until it is dropped: the checked manifest with its
// folder chain, "Trunk.toml" when a step reads it, and the folders locked just before the start.
struct ManifestGuard {
  std::optional<ManifestLock> manifest;
  ConfigSlot trunk_config;
  HeldHandles folders;
};

// How a command uses a private environment that lives in the project's "target" folder (the Python
// venv): it changes it (an install, which no other command may overlap) or runs from it (any number
// at once, but never beside a change). The lock is a file lock on the "target" folder, held from the
// last checks until the command's tree has ended, so it holds between instances of the application too.
enum class EnvironmentUse { kNone, kUses, kChanges };

// The tool families of the package steps: Node's (npm, pnpm, yarn, node, vite, vitest, tsc) take
// programs and modules from the node_modules of the folders from the one they run in up to the
// project root, and from every folder above; cargo's (cargo, trunk) read configuration and workspaces
// from every folder above.
enum class ToolFamily { kNone, kNode, kCargo };

// What the runner judges around the project right before a command starts
// (runtime/process/surroundings.hpp): for every command, who may change the project folder, the
// folders above it and the folders its environment names; for a Node step, where the links of the
// project's own node_modules lead too.
struct StepSurroundings {
  ToolFamily family = ToolFamily::kNone;
  std::string project_root;  // the open project's root, as it was opened; empty: the command's working_dir
  std::string tool;          // the tool the refusal names ("npm", "cargo"); empty: the program's name
};

struct RunCommand {
  ManifestGuard manifest_guard;
  std::optional<platform::process::UniqueFd> input_file;
  std::vector<std::string> arguments;  // after the program
  std::string program;                 // absolute path, or the built-in static-site marker
  std::string program_name;            // argv[0] of a program found through a link (FoundTool::name)
  // The captured project root when `program` came from the tool lookup: the runner checks the
  // program against it once more right before the start. Empty for the private Python
  // environment's interpreter, the built-in static-site server and the
  // project's own built program (a C++ Run).
  std::string tool_root;
  std::string project_id;
  std::string working_dir;
  std::vector<RunCommand> companions;  // only on the command a check returns
  std::vector<std::string> required_paths;
  std::vector<std::string> outputs;
  bool check_runtime_files = false;
  EnvironmentUse environment = EnvironmentUse::kNone;  // taken only with check_runtime_files
  StepSurroundings surroundings;
  Action action = Action::Build;
};

enum class RunStatus { Completed, Cancelled, Stopped, Timeout, OutputLimit, ProcessError, PipeError, Failed };

// "COMPLETED", "CANCELLED", "STOPPED", "TIMEOUT", "OUTPUT_LIMIT", "PROCESS_ERROR", "PIPE_ERROR", "FAILED".
std::string_view run_status_text(RunStatus status);

struct RunResult {
  RunStatus status = RunStatus::Completed;
  std::optional<std::int32_t> exit_code;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  std::uint64_t encoding_replacements = 0;
};

// The write end of a running child's standard input, if any.
using StdinSlot = core::Guarded<std::optional<platform::process::UniqueFd>>;

// Receives every event of a run, in order, on the runner's thread: (stream, text) -> true to stop.
using RunSink = std::function<bool(std::string_view stream, std::string_view text)>;

using StopFlag = std::atomic<bool>;

}  // namespace kovra::runtime::process
