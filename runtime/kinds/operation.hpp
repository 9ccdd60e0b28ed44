// One step of the bounded operation list that the service sends for a Build, Test or Run, read from
// its JSON form, and the first gate every such step passes: a closed set of tools with a fixed shape.
// Nothing here reads a file; what an accepted step means for the project is decided by the planners.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/standard_paths.hpp"  // is_safe_source_path, the rule every standard step's paths pass

namespace kovra::runtime {

struct Operation {
  std::string tool;
  std::vector<std::string> arguments;
  std::string manifest;
  std::vector<std::string> required_paths;
  // Equal when their JSON forms are equal: texts byte for byte, lists element by element in order.
  bool operator==(const Operation&) const = default;
};

// An object with exactly the four keys, or an array of exactly four elements in field order. The
// error is a short description for logs; callers show their own message.
std::expected<Operation, std::string> operation_from_value(const core::Json& value);

// The elements of a JSON array, read in order; the first bad element fails the whole list.
std::expected<std::vector<Operation>, std::string> operations_from_value(const core::Json& array);

// {"arguments", "manifest", "required_paths", "tool"}.
core::Json operation_to_json(const Operation& operation);

// The shape of a "python-", "cpp-" or "java-" step, checked before anything is read.
std::expected<void, std::string> check_standard_operation(const Operation& operation);

// The folder a package tool's step runs in, relative to the project root: the root for "cargo" and
// "trunk", the manifest's own folder for the Node tools.
std::string operation_folder(const Operation& operation);

// The closed tool set and the shape of each family: standard steps, the package tools (node, vite,
// pnpm, yarn, tsc, npm, cargo, trunk, vitest) and the built-in static site. A package tool's
// arguments are only the options, commands and settings the boundary's list knows for that tool, and
// name only places inside the project by their text (argument_places.hpp); what the list refuses, and
// a place that leads out, is named with the option and the tool after "Server operation violates
// executor boundary: ". Modules, programs and the words handed to scripts are the executor check's.
std::expected<void, std::string> check_operation_boundary(const Operation& operation);

}  // namespace kovra::runtime
