// The table the argument boundary reads package tools' command lines with (argument_places.hpp). It is
// an allow-list: per tool, every option the boundary accepts and what its value is (nothing, a free
// text, a place, a module, a program, code, a package reference, options for another program), every
// command the tool may be given and what its operands are, the cargo settings and the compiler's -C
// and -Z keys with what their values are, the programs that read what follows cargo's "--" (the
// compiler after "cargo rustc --", the test harness after "cargo test --"), and the names a module
// option knows without a module of the project's. What the table does not name is refused.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime::argument_options {

// What an option's value is.
enum class Value {
  kNone,          // no value (a flag); an inline "=VALUE" is ignored
  kFree,          // a text that names no place: a name, a number, an address
  kPath,          // a file or folder, read from the working folder
  kModule,        // a module the tool loads: a built-in name, a path, or a package of the project's
                  // node_modules (module_name); a URL such as data: is code
  kProgram,       // a program the tool starts
  kCode,          // code or a command line for the tool to run: refused
  kPackage,       // a package reference: a path, or an address or name@reference naming a folder
  kFetch,         // a package a runner fetches to run ("npm exec --package"): refused
  kAddress,       // a registry's address: a "file:" address names a folder
  kSelector,      // pnpm's --filter: a package name or a folder, in braces or with "...", "^", "!"
  kNodeOptions,   // options for node (npm's --node-options), read by node's rules
  kCargoConfig,   // cargo's --config: a configuration file, or one setting
  kCargoFlag,     // cargo's -Z: an unstable flag from its table (cargo_unstable_flag)
  kCodegen,       // the compiler's -C KEY=VALUE: the key says what the value is (codegen_setting)
  kCompilerFlag,  // the compiler's -Z KEY[=VALUE]: the key says what the value is (compiler_unstable_flag)
  kRoot,          // the tool's root folder; the next three are read from it
  kRootPath,      // a file or folder under the root
  kOutDir,        // the output folder, under the root
  kOutPath,       // a file or folder under the output folder
  kGlobal,        // no value: the tool installs into its global folder, outside any project
  kLocation,      // npm's configuration level: anything but "project" is a file outside
  kTestFiles,     // node, no value: the operands are test files it runs
};

// How an option takes its value.
enum class Arity : unsigned char {
  kRequired,  // "--name=VALUE" or "--name VALUE"
  kOptional,  // also alone: the next argument is its value only when it is no option
};

// Which package a package manager's option makes it act on: a script it runs there is not the one
// the working folder's package.json names.
enum class Reach : unsigned char {
  kOwn,          // the working folder's
  kOtherFolder,  // the package in another folder (npm --prefix and --workspace, yarn --cwd)
  kWorkspace,    // packages of the workspace the manager finds above it (pnpm --filter, -r, -w)
};

// One option: its name, what its value is and the tools that have it.
struct Row {
  // Long names in lower case; one letter: a short option, case kept. A name ending in ".*" stands
  // for every dotted sub-option below it ("outputfile.*": "--outputFile.json").
  std::string_view name;
  Value value;
  unsigned tools;  // a bit for each tool (ToolRules::bit)
  Arity arity = Arity::kRequired;
  Reach reach = Reach::kOwn;
};

// What the operands after a command are.
enum class CommandKind {
  kPlain,        // names or texts that name no place
  kPaths,        // files or folders the command reads or makes
  kPackages,     // package references
  kScript,       // a script of the project's by its name, then the words handed to the script
  kScriptArgs,   // the words handed to the project's script the command names ("npm test")
  kExec,         // a program, then its arguments: only a tool of this table that the project's
                 // node_modules/.bin holds, read by its rules
  kNode,         // node's own command line ("yarn node")
  kProgramArgs,  // after "--": the arguments of the project's own program ("cargo run --")
  kReceiver,     // after "--": another program's command line (double_dash_receiver)
  kWorkspace,    // yarn: a workspace's name, then a command line of the manager's run in it
  kWorkspaces,   // yarn: "run", then a script run in every workspace
  kRoot,         // vite: the root folder
  kRefused,      // runs a command line, or installs or writes outside the project
};

// One command of a tool that takes commands: its name, what its operands are and the tools that have it.
struct Command {
  std::string_view name;
  CommandKind kind;
  unsigned tools;
};

// What a tool's operands (the arguments that are no option) are.
enum class Operands {
  kPaths,       // files the tool reads (tsc, the compilers, the formatter)
  kNodeScript,  // node: the first operand is the script, the rest are its own arguments
  kCommand,     // the first operand is a command of the tool's table
  kNames,       // names that are no place (the test harness's test name filters)
};

// What the first operand of a tool that takes commands is when no command has that name.
enum class OtherCommand {
  kRefused,  // npm, cargo, trunk
  kScript,   // pnpm and yarn: a script of the project's (or a tool of this table, read by its rules)
  kRoot,     // vite: the root folder
  kPlain,    // vitest: test name filters
};

// How one tool reads its command line.
struct ToolRules {
  std::string_view name;
  unsigned bit;
  Operands operands;
  OtherCommand other_command = OtherCommand::kRefused;
  bool abbreviations = false;       // a long option's unambiguous prefix stands for it
  bool single_dash_long = false;    // "-name" is the long option "--name" ("-outDir", "-ws")
  bool kebab_is_camel = false;      // "--out-dir" is the option "--outDir", and the other way round
  bool negation = false;            // "--no-NAME" turns the option NAME off and takes no value
  bool response_files = false;      // an operand "@file" names a file of further arguments
  bool rest_to_script = false;      // what follows a script's or a program's name is all its own
  std::string_view setting_prefix;  // "--config.NAME=VALUE" (pnpm) sets the option NAME
};

// The rules of "node", "vite", "vitest", "tsc", "npm", "pnpm", "yarn", "cargo" or "trunk"; nullptr for
// any other tool.
const ToolRules* tool_rules(std::string_view tool);

// The rules of the compiler ("rustc"), the documentation compiler ("rustdoc"), the formatter
// ("rustfmt") or the test harness ("libtest"), which read the options cargo hands on; nullptr for any
// other name.
const ToolRules* program_rules(std::string_view program);

// The tools a package manager may run as a program ("npm exec -- vite build", "pnpm tsc"): "node",
// "vite", "vitest" and "tsc"; nullptr for any other program.
const ToolRules* exec_rules(std::string_view program);

// The tools a script of package.json may call for words handed to it to be read: those of tool_rules
// but "trunk"; nullptr for any other program.
const ToolRules* script_rules(std::string_view program);

// The rules of the program that reads the arguments after "--" of a tool's command, when that is
// not the project's own program: the compiler after "cargo rustc --", "cargo rustdoc --" and "cargo
// clippy --", the formatter after "cargo fmt --", the test harness after "cargo test --". nullptr for
// every other command.
const ToolRules* double_dash_receiver(const ToolRules& tool, std::string_view command);

// What a module option's value stands for when it is neither code nor a path.
struct ModuleName {
  enum class Kind {
    kBuiltIn,          // one of the tool's own names; `needs` is what it loads in turn, if anything
    kPackage,          // the package of the project's node_modules of that name
    kPrefixedPackage,  // the package `prefix` followed by the name (vitest's environments)
    kProgram,          // the program of that name in the project's node_modules/.bin (a type checker)
  };
  Kind kind = Kind::kPackage;
  std::string_view prefix;
  // A built-in's package ("jsdom" for vitest's jsdom environment), or with `needs_program` its
  // program of node_modules/.bin ("tsc"); empty when the tool brings it along.
  std::string_view needs;
  bool needs_program = false;
};

// How the option `row` of `tool` reads `value`, a module name that is neither code nor a path: one of
// the tool's built-in names (node's "node:" modules, vitest's "verbose" reporter or "jsdom"
// environment), else what a bare name stands for with that option.
ModuleName module_name(const ToolRules& tool, const Row& row, std::string_view value);

// The row of a long option ("outDir" of "--outDir" or "-outDir"), compared as the tools compare:
// without regard to case or to "_" for "-", without regard to "-" at all where the tool reads the
// kebab and the camel spelling alike, pnpm's "config.NAME" as NAME, and for npm and pnpm an
// unambiguous prefix. nullptr when the table does not know the option.
const Row* long_option(const ToolRules& tool, std::string_view name);

// The row of a one-letter option, case kept; nullptr when the table does not know it.
const Row* short_option(const ToolRules& tool, char letter);

// The command of that name of a tool that takes commands; nullptr when the table does not know it.
const Command* command(const ToolRules& tool, std::string_view name);

// False for the options that take no value (a flag that may still say something of places).
bool takes_value(Value value);

// What follows a package reference's protocol when that protocol names a folder or a program on this
// machine ("file:", "link:", "portal:", "git+file:", "exec:"); nothing for any other reference.
std::optional<std::string_view> local_package_rest(std::string_view ref);

// The protocols of local_package_rest, in lower case.
std::span<const std::string_view> local_package_protocols();

// What a setting's value holds: nothing that names a place, a path, a program (with its arguments),
// options for the compiler or the documentation compiler, options for the linker, or an alias (a cargo
// command line of its own).
enum class Setting { kFree, kPath, kProgram, kCompilerFlags, kDocFlags, kLinkerFlags, kAlias };

// What a cargo setting, given as its dotted key, holds; nothing for a setting the table does not know.
std::optional<Setting> cargo_setting(const std::vector<std::string>& key);

// What the value of the compiler's "-C KEY=VALUE" holds; nothing for a key the table does not know.
std::optional<Setting> codegen_setting(std::string_view key);

// What the value of the compiler's unstable "-Z KEY[=VALUE]" holds; nothing for a key the table does
// not know.
std::optional<Setting> compiler_unstable_flag(std::string_view key);

// What the value of cargo's unstable "-Z KEY[=VALUE]" holds; nothing for a flag the table does not know.
std::optional<Setting> cargo_unstable_flag(std::string_view key);

}  // namespace kovra::runtime::argument_options
