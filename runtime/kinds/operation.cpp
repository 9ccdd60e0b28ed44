/*
 * Turns the JSON form of an operation into a plain record, and decides from text alone whether
 * such a record has a shape that may run. Reading looks at keys, types and element counts and
 * leaves the values unjudged, so a caller that wants them judged must go on to
 * check_operation_boundary. That check picks the rules by tool name: standard steps, package tools
 * or the static site. Failures come back as text in std::expected, and the first one found ends
 * the check. Nothing here keeps state between calls.
 */
#include "runtime/kinds/operation.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/argument_places.hpp"
#include "runtime/kinds/argument_refusals.hpp"
#include "runtime/kinds/place_checks.hpp"
#include "runtime/kinds/subprojects.hpp"

namespace kovra::runtime {

namespace {

constexpr std::string_view kBoundary = "Server operation violates executor boundary";
constexpr std::string_view kStandardBoundary = "Standard operation violates executor boundary";

// The key serves only to label the error. An empty array gives an empty list, and one non-string
// element fails the whole list.
std::expected<std::vector<std::string>, std::string> string_list(const core::Json& value,
                                                                 std::string_view key) {
  if (!value.is_array()) return std::unexpected(std::string(key) + " is not an array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(std::string(key) + " holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::string, std::string> text(const core::Json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(std::string(key) + " is not a string");
  return value.get<std::string>();
}

// A required path of a package tool: relative, "/" separated, nothing that could climb or name a drive
// or a home folder.
bool is_plain_relative_path(std::string_view path) {
  // A colon is refused anywhere, which covers "c:x" and URL schemes; "~" only at the front, so
  // "a~b" passes.
  if (path.empty() || path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos ||
      path.front() == '~' || !core::is_valid_utf8(path)) {
    return false;
  }
  // Parts are compared, not resolved: "a/../b" fails although it would end inside, while
  // "node_modules/.bin/vite" passes.
  for (auto part : split_project_path(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The match is exact, so "NPM" is unknown. The array length must follow the list: a spare element
// would be an empty view and match an empty tool name.
bool is_package_tool(std::string_view tool) {
  constexpr std::array<std::string_view, 9> kTools = {"node", "vite",  "pnpm",  "yarn",  "tsc",
                                                      "npm",  "cargo", "trunk", "vitest"};
  for (auto known : kTools) {
    if (tool == known) return true;
  }
  return false;
}

bool is_standard_tool(std::string_view tool) {
  return tool.starts_with("python-") || tool.starts_with("cpp-") || tool.starts_with("java-");
}

std::expected<void, std::string> check_package_operation(const Operation& op) {
  const auto refuse = [] { return std::unexpected(std::string(kBoundary)); };
  // Going by its use here, the first call answers whether the manifest suits cargo: the tests
  // accept "crates/app/Cargo.toml" and refuse "target/x/Cargo.toml".
  const bool cargo_manifest = node_manifest_beside_cargo(op.manifest);
  const bool node_manifest = is_node_manifest_path(op.manifest);
  if (!cargo_manifest && !node_manifest) return refuse();
  if (op.arguments.size() > 96) return refuse();
  std::size_t bytes = 0;
  std::size_t placeholders = 0;
  for (const auto& argument : op.arguments) {
    // The byte total runs across the whole list, so two arguments of 8,193 bytes fail as one of
    // 16,385 does.
    bytes += argument.size();
    // A NUL would cut the argument short once it is passed on as a C string.
    if (argument.find('\0') != std::string::npos || !core::is_valid_utf8(argument)) return refuse();
    if (argument == "$USER_ARGUMENTS") ++placeholders;
  }
  if (bytes > 16'384 || placeholders > 1) return refuse();
  if (op.required_paths.size() > 16) return refuse();
  // The condition holds when the manifest does not fit the tool: trunk takes the root "Cargo.toml"
  // alone, so "web/Cargo.toml" fails, and the remaining tools need a Node manifest.
  if (op.tool == "cargo"   ? !cargo_manifest
      : op.tool == "trunk" ? op.manifest != "Cargo.toml"
                           : !node_manifest) {
    return refuse();
  }
  for (const auto& path : op.required_paths) {
    if (!is_plain_relative_path(path)) return refuse();
  }
  // The arguments are the tool's options, commands and settings the boundary knows; what they
  // refuse is named beside the boundary's own text. The folders, files, configurations and
  // programs they name for the tool stay inside by their text; the executor check follows them on
  // the disk and settles what needs the project's files (scripts, node_modules).
  auto reading = read_tool_arguments(op.tool, op.arguments);
  if (!reading) return std::unexpected(std::string(kBoundary) + ": " + reading.error());
  // Relative places start from this folder: from "web", "../dist/web" ends at "dist/web" and stays
  // inside, while "../../x" leaves the project.
  const std::string folder = operation_folder(op);
  for (const NamedPlace& place : reading->places) {
    if (!place_stays_inside(place, folder))
      return std::unexpected(std::string(kBoundary) + ": " + argument_refusals::place_outside(place));
  }
  return {};
}

}  // namespace

std::expected<Operation, std::string> operation_from_value(const core::Json& value) {
  Operation op;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key != "tool" && key != "arguments" && key != "manifest" && key != "required_paths") {
        return std::unexpected("unknown key " + key);
      }
    }
    for (const char* key : {"tool", "arguments", "manifest", "required_paths"}) {
      if (!value.contains(key)) return std::unexpected(std::string("missing key ") + key);
    }
    op.tool = KOVRA_TRY(text(value.at("tool"), "tool"));
    op.arguments = KOVRA_TRY(string_list(value.at("arguments"), "arguments"));
    op.manifest = KOVRA_TRY(text(value.at("manifest"), "manifest"));
    op.required_paths = KOVRA_TRY(string_list(value.at("required_paths"), "required_paths"));
    return op;
  }
  if (value.is_array()) {
    // The count comes first so that the four indexes exist. Position is the sole guide here:
    // swapping the two lists would pass the type checks.
    if (value.size() != 4) return std::unexpected("an operation array needs four elements");
    op.tool = KOVRA_TRY(text(value[0], "tool"));
    op.arguments = KOVRA_TRY(string_list(value[1], "arguments"));
    op.manifest = KOVRA_TRY(text(value[2], "manifest"));
    op.required_paths = KOVRA_TRY(string_list(value[3], "required_paths"));
    return op;
  }
  return std::unexpected("an operation must be an object or an array");
}

std::expected<std::vector<Operation>, std::string> operations_from_value(const core::Json& array) {
  if (!array.is_array()) return std::unexpected("operations must be an array");
  std::vector<Operation> out;
  // Room for up to one mebibyte of records up front; a longer list simply grows.
  out.reserve(std::min<std::size_t>(array.size(), (1u << 20) / sizeof(Operation)));
  for (const auto& element : array) {
    auto op = operation_from_value(element);
    if (!op) return std::unexpected(std::move(op).error());
    out.push_back(std::move(*op));
  }
  return out;
}

// These are the four keys operation_from_value demands, so the result reads back as an equal
// Operation; a new field must be added in both.
core::Json operation_to_json(const Operation& operation) {
  core::Json out = core::Json::object();
  out["tool"] = operation.tool;
  out["arguments"] = operation.arguments;
  out["manifest"] = operation.manifest;
  out["required_paths"] = operation.required_paths;
  return out;
}

std::expected<void, std::string> check_standard_operation(const Operation& operation) {
  const std::string_view tool = operation.tool;
  // Split at the first dash: "python-build-x" gives the action "build-x", which is refused.
  const std::size_t dash = tool.find('-');
  if (dash == std::string_view::npos) return std::unexpected("Invalid standard operation");
  const std::string_view language = tool.substr(0, dash);
  const std::string_view action = tool.substr(dash + 1);
  const bool known_language = language == "python" || language == "java" || language == "cpp";
  const bool known_action = action == "build" || action == "test" || action == "run" ||
                            (language == "python" && action == "install");
  const auto refuse = [] { return std::unexpected(std::string(kStandardBoundary)); };
  if (!known_language || !known_action) return refuse();
  if (!is_safe_source_path(operation.manifest)) return refuse();
  if (operation.arguments.size() > 2) return refuse();
  for (const auto& argument : operation.arguments) {
    // The length 3 is given because the set begins with a NUL, which would otherwise end the
    // literal and leave nothing to search for.
    if (argument.empty() || argument.size() > 240 ||
        argument.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return refuse();
    }
  }
  if (operation.required_paths.empty() || operation.required_paths.size() > 130) return refuse();
  for (const auto& path : operation.required_paths) {
    if (!is_safe_source_path(path)) return refuse();
  }
  return {};
}

std::string operation_folder(const Operation& operation) {
  // "crates/app/Cargo.toml" gives "" for cargo, and "web/package.json" gives "web" for npm.
  if (operation.tool == "cargo" || operation.tool == "trunk") return "";
  const std::size_t slash = operation.manifest.rfind('/');
  return slash == std::string::npos ? "" : operation.manifest.substr(0, slash);
}

std::expected<void, std::string> check_operation_boundary(const Operation& operation) {
  if (is_standard_tool(operation.tool)) return check_standard_operation(operation);
  if (is_package_tool(operation.tool)) return check_package_operation(operation);
  if (operation.tool == "static-html") {
    // The vector comparison demands exactly one path, so a second file beside "index.html" is
    // refused.
    if (operation.manifest != "index.html" || !operation.arguments.empty() ||
        operation.required_paths != std::vector<std::string>{"index.html"}) {
      return std::unexpected("Invalid static HTML operation");
    }
    return {};
  }
  return std::unexpected(std::string(kBoundary));
}

}  // namespace kovra::runtime
