// What an operation's arguments make a package tool use, read by the tool's own rules from one
// allow-list (argument_options.hpp): the places (the folders, files, configurations and programs in
// the options' values and the operands), the modules that options load by name, the programs that a
// package runner starts, and the words handed on to the project's scripts. An option, a command or a
// setting the list does not know is refused, and so is one that hands the tool code or a command line
// to run; values that name no place (a URL path, a name) and the arguments the project's own program
// gets (after "node app.js", "cargo run --") pass. What a tool hands on to another program (the
// compiler's options after "cargo rustc --", the test harness's after "cargo test --", node's options
// in npm's --node-options, the tool "npm exec" runs) is read by that program's own rules.
//
// A place must resolve inside the project. The operation boundary looks at the places' texts alone;
// the executor check follows the same places on the disk, so a link or a mount on the way cannot lead
// out either, and settles what only the project's files tell (argument_check.hpp in runtime/process):
// which script a name runs and with what, and whether node_modules holds a module or a program.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime {

// One way of reading an argument's value as a path, relative to the folder the tool runs in. A value
// may be read several ways (a quoted text, a "file:" address, the part after "=", the parts of a
// comma list); every reading must stay inside.
struct NamedPlace {
  std::string path;
  // A program the tool starts: a bare name would be looked up on PATH, outside the project, so the
  // path must hold a "/" (or be a whole "$ROOT/" token, which the executor makes absolute).
  bool program = false;
  bool rooted = false;  // the argument was a whole "$ROOT/" token; `path` is what follows it
  // Who reads the place, for a refusal: the option as written ("--outDir"), empty for an operand,
  // and the tool ("vite", "libtest").
  std::string option = {};
  std::string tool = {};
};

// A module or a program an argument names by its bare name, which the tool looks up in node_modules
// folders from the working folder upwards: the project's own node_modules must hold it, so that the
// lookup ends inside.
struct NamedModule {
  std::string option;    // as written ("--require"); for a program a runner starts, empty
  std::string tool;      // "node", "vitest", "npm exec"
  std::string name;      // as written, for the refusal
  std::string package;   // the package's name ("@scope/name"), or the program's
  std::string subpath;   // what follows the package's name ("register" of "tsx/register")
  bool program = false;  // a program of node_modules/.bin, not a package
};

// Words a package manager hands to a script of the working folder's package.json. Where the
// manager runs a program of that name when the project has no such script (pnpm and yarn), the
// program must be a tool of the list that node_modules/.bin holds; the words were then read by its
// rules already.
struct ScriptCall {
  std::string manager;  // "npm", "pnpm" or "yarn"
  std::string script;
  std::vector<std::string> words;
  bool or_program = false;
  // What the manager runs when the project has no such script ("node server.js" for a start).
  std::optional<std::string_view> fallback = std::nullopt;
  // An option that makes the manager run the script of another package ("--prefix", "--workspace",
  // "--filter"), as written; empty when it runs the working folder's own.
  std::string other_packages = {};
};

// A command line yarn runs in workspaces of the working folder's package.json: in the one of that
// name ("yarn workspace web build"), or in every one ("yarn workspaces run build").
struct WorkspaceCall {
  std::optional<std::string> name;
  std::vector<std::string> words;  // yarn's command line, read by yarn's rules in the workspace
};

// Everything the arguments make the tool use.
struct ArgumentReading {
  std::vector<NamedPlace> places;
  std::vector<NamedModule> modules;
  std::vector<ScriptCall> scripts;
  std::vector<WorkspaceCall> workspaces;
  // pnpm's options that act on its workspace (as written: "--filter"): the workspace, which pnpm finds
  // in the nearest folder upwards holding "pnpm-workspace.yaml", must be the project's.
  std::vector<std::string> pnpm_workspace;
};

// What the arguments make `tool` ("node", "vite", "pnpm", "yarn", "tsc", "npm", "cargo", "trunk" or
// "vitest") use, or the reason they are refused, a short Thai text (argument_refusals.hpp) that names
// the option, command, setting or program and the tool: one the list does not know, one that hands
// the tool code to run or makes it fetch a package, a cargo "--config" value that is neither a file
// nor one readable setting, or an option whose value would be the run arguments' placeholder.
std::expected<ArgumentReading, std::string> read_tool_arguments(std::string_view tool,
                                                                std::span<const std::string> arguments);

}  // namespace kovra::runtime
