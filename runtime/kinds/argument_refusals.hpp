// The texts of the argument boundary's refusals, in one place for the reading of the arguments
// (argument_places.hpp), the operation boundary and the executor's check against the project's files.
// Each says what it refuses and names what the refusal is about: the option, the command, the
// program, the module or the script, and the tool that would read it. Names taken from the arguments
// are shown quoted, cut at 64 bytes.
#pragma once
#include <string>
#include <string_view>

#include "runtime/kinds/argument_places.hpp"

namespace kovra::runtime::argument_refusals {

// A name from the arguments, quoted and cut at 64 bytes (before a character, never inside one).
std::string in_quotes(std::string_view text);

std::string unknown_option(std::string_view option, std::string_view tool);
std::string code_option(std::string_view option, std::string_view tool);
std::string unknown_command(std::string_view name, std::string_view tool);
std::string unknown_program(std::string_view program, std::string_view tool);
std::string unknown_key(std::string_view key, std::string_view where);
std::string placeholder_value(std::string_view option, std::string_view tool);
std::string operand_in_options(std::string_view operand);

// "--package" of a runner: the package would be installed and run.
std::string fetch_option(std::string_view option, std::string_view tool);

// A place that leads out of the project, by its text or on the disk.
std::string place_outside(const NamedPlace& place);

// A module (or a program) that is neither the tool's own nor held by the project's node_modules.
std::string module_not_held(const NamedModule& module);

// Words handed to a script that is not one call of a tool of the list.
std::string script_not_read(std::string_view manager, std::string_view script, std::string_view word);
// Words handed to a script the package.json does not have.
std::string script_missing(std::string_view manager, std::string_view script, std::string_view word);
// Words handed to the scripts of other packages.
std::string script_of_other_packages(std::string_view manager, std::string_view script,
                                     std::string_view option, std::string_view word);
// A program a runner would look up in another package's folder, not the project's node_modules/.bin.
std::string program_of_other_packages(std::string_view option, std::string_view tool,
                                      std::string_view program);
// The package.json whose scripts or workspaces are asked for cannot be read as JSON.
std::string manifest_not_read(std::string_view manager);

// pnpm's workspace is not inside the project.
std::string pnpm_workspace_outside(std::string_view option);
// A yarn workspace by its name that the project does not have, a pattern of "workspaces" that leads
// out of the project or cannot be read, and a folder without workspaces.
std::string workspace_missing(std::string_view name);
std::string workspace_pattern_outside(std::string_view pattern);
std::string no_workspaces();

inline constexpr std::string_view kUnreadableConfig = "อ่านค่า --config ของ cargo ไม่ได้";
inline constexpr std::string_view kTooDeep = "คำสั่งซ้อนกันลึกเกินไป";

}  // namespace kovra::runtime::argument_refusals
