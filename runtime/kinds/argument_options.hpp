// The table the argument boundary reads package tools' command lines with (argument_places.hpp):
// per tool, the options that name a folder, a file, a configuration or a program the tool uses or
// writes, the value-taking options around them that must not be mistaken for operands, how the tool
// spells an option's name, what its operands are, the cargo settings that name a path or a program,
// and the programs that read what follows cargo's "--" (the compiler after "cargo rustc --").
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime::argument_options {

// What an option's value is.
enum class Value {
  kPath,         // a file or folder, read from the working folder
  kProgram,      // a program the tool starts
  kFlags,        // options the tool hands to another program (npm's node-options)
  kCargoConfig,  // cargo's --config: a configuration file, or one setting
  kCodegen,      // the compiler's -C and -Z: KEY=VALUE, the key says what the value is (codegen_setting)
  kPackage,      // a package reference: a path, or an address or name@reference naming a folder
  kRoot,         // the tool's root folder; the next three are read from it
  kRootPath,     // a file or folder under the root
  kOutDir,       // the output folder, under the root
  kOutPath,      // a file or folder under the output folder
  kGlobal,       // no value: the tool installs into its global folder, outside any project
  kLocation,     // npm's configuration level: anything but "project" is a file outside
  kNoScript,     // node: the value is the program itself, so operands are its arguments
  kTestFiles,    // node, no value: the operands are test files it runs
  kOther,        // names no place; read only so that it is not taken for an operand
};

// One option: its name, what its value is and the tools that have it.
struct Row {
  std::string_view name;  // long names in lower case; one letter: a short option, case kept
  Value value;
  unsigned tools;         // a bit for each tool (ToolRules::bit)
  bool optional = false;  // the value is taken only when the next argument is no option
};

// What a tool's operands (the arguments that are no option) are.
enum class Operands {
  kPass,         // vitest: test name filters
  kPaths,        // tsc: files to compile
  kNodeScript,   // node: the first operand is the script, the rest are its own arguments
  kCargo,        // the subcommand (or a script), and the folder "new" and "init" make
  kPackageTool,  // the command; its operands are packages, folders or settings for some commands
  kTrunk,        // the subcommand, then the page to build
  kVite,         // the command, or the root folder
};

// How one tool reads its command line.
struct ToolRules {
  std::string_view name;
  unsigned bit;
  Operands operands;
  bool abbreviations = false;           // a long option's unambiguous prefix stands for it
  bool reads_past_double_dash = false;  // what follows "--" is still the tool's own (its operands)
  bool kebab_is_camel = false;          // "--out-dir" is the option "--outDir", and the other way round
  bool response_files = false;          // an operand "@file" names a file of further arguments
  std::string_view setting_prefix;      // "--config.NAME=VALUE" (pnpm) sets the option NAME
};

// The rules of "node", "vite", "vitest", "tsc", "npm", "pnpm", "yarn", "cargo" or "trunk"; nullptr for
// any other tool.
const ToolRules* tool_rules(std::string_view tool);

// The rules of the program that reads the arguments after "--" of a tool's command, when that is
// not the project's own program: the compiler after "cargo rustc --", "cargo rustdoc --" and "cargo
// clippy --", the formatter after "cargo fmt --". nullptr for every other command ("cargo run --"
// hands its arguments to the program the project builds).
const ToolRules* double_dash_receiver(const ToolRules& tool, std::string_view command);

// The row of a long option ("outDir" of "--outDir" or "-outDir"), compared as the tools compare:
// without regard to case or to "_" for "-", without regard to "-" at all where the tool reads the
// kebab and the camel spelling alike, a dotted sub-option ("outputFile.json") as its option, pnpm's
// "config.NAME" as NAME, and for npm and pnpm an unambiguous prefix. nullptr when the option names
// no place and takes no value the table knows of.
const Row* long_option(const ToolRules& tool, std::string_view name);

// The row of a one-letter option, case kept; nullptr when the table has none.
const Row* short_option(const ToolRules& tool, char letter);

// False for the options that take no value (a flag that still says something of places).
bool takes_value(Value value);

// Commands of the package tools whose operands are package folders or archives, programs to run or
// settings to write ("install", "exec", "config", ...).
bool is_place_command(std::string_view command);

// Cargo's commands whose operands are folders it makes or fills ("new", "init", "vendor").
bool is_cargo_place_command(std::string_view command);

// What follows a package reference's protocol when that protocol names a folder or a program on this
// machine ("file:", "link:", "portal:", "git+file:", "exec:"); nothing for any other reference.
std::optional<std::string_view> local_package_rest(std::string_view ref);

// The commands vite takes before its root folder.
bool is_vite_command(std::string_view command);

// What a cargo setting holds: a path, a program (with its arguments), options for rustc, an alias
// (a cargo command line of its own), or nothing that names a place.
enum class Setting { kPath, kProgram, kFlags, kAlias, kFree };

// What a cargo setting, given as its dotted key, holds.
Setting cargo_setting(const std::vector<std::string>& key);

// What the value of a compiler's "-C KEY=VALUE" or "-Z KEY=VALUE" holds: a program ("linker"), a
// linker's options ("link-args"), else a path (for a key that names none, the reading stays inside).
Setting codegen_setting(std::string_view key);

}  // namespace kovra::runtime::argument_options
