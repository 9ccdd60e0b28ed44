#include "runtime/node/environment_instruction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/utf8.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime {
namespace {

constexpr std::array<std::string_view, 5> kProbes = {"node_version", "npm_version", "pnpm_version",
                                                     "yarn_version", "lock_files"};
constexpr std::array<std::string_view, 5> kLockFiles = {"package-lock.json", "npm-shrinkwrap.json",
                                                        "pnpm-lock.yaml", "yarn.lock", "bun.lockb"};

core::Json text_or_null(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

std::optional<std::string> node_version(const ProjectSpace& project) {
  auto node = find_tool_in_cargo_or_path(captured_root_of(project), "node");
  if (!node) return std::nullopt;
  const std::vector<std::string> arguments{"--version"};
  return run_tool_captured(*node, arguments);
}

// A package manager's script beside the installed Node.js, run by that Node.js.
std::optional<std::string> manager_version(const ProjectSpace& project, std::string_view manager) {
  auto node = find_tool_in_cargo_or_path(captured_root_of(project), "node");
  if (!node) return std::nullopt;
  auto script = resolve_package_manager(project, manager);
  if (!script) return std::nullopt;
  const std::vector<std::string> arguments{*script, "--version"};
  return run_tool_captured(*node, arguments);
}

core::Json lock_files(const ProjectSpace& project) {
  core::Json present = core::Json::array();
  for (std::string_view name : kLockFiles) {
    if (check_runtime_path(project.root, name)) present.push_back(name);
  }
  return present;
}

core::Json answer_probe(const ProjectSpace& project, std::string_view probe) {
  if (probe == "node_version") return text_or_null(node_version(project));
  if (probe == "lock_files") return lock_files(project);
  const std::string_view manager = probe.substr(0, probe.find('_'));  // "npm", "pnpm" or "yarn"
  return text_or_null(manager_version(project, manager));
}

}  // namespace

bool is_environment_probe(std::string_view probe) {
  return std::ranges::find(kProbes, probe) != kProbes.end();
}

std::expected<core::Json, std::string> node_environment_instruction(const ProjectSpace& project,
                                                                    std::span<const std::string> probes,
                                                                    std::span<const std::string> reads) {
  if (!std::ranges::all_of(probes, [](const std::string& probe) { return is_environment_probe(probe); })) {
    return std::unexpected(std::string(kEnvironmentInstructionUnsupported));
  }
  core::Json read_values = core::Json::array();
  std::size_t total = 0;
  for (const std::string& path : reads) {
    auto content = open_checked(project.project_root(), path, kEnvironmentMaxFileBytes);
    if (!content) return std::unexpected(std::move(content).error());
    if (!core::is_valid_utf8(*content)) return std::unexpected(std::string(kEnvironmentReadNotText));
    total += content->size();
    if (total > kEnvironmentMaxTotalBytes) return std::unexpected(std::string(kEnvironmentReadsTooLarge));
    read_values.push_back(core::Json{{"path", path}, {"content", std::move(*content)}});
  }
  core::Json probe_values = core::Json::object();
  for (const std::string& probe : probes) probe_values[probe] = answer_probe(project, probe);
  return core::Json{{"probes", std::move(probe_values)}, {"reads", std::move(read_values)}};
}

}  // namespace kovra::runtime
