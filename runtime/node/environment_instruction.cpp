/*
 * Both request lists are checked in full before any work starts, so one bad entry refuses the
 * whole request without a partial answer. From then on a failure becomes data: a missing tool
 * gives null, an unreadable file gives a status, and the rest is still answered. Reads share one
 * running byte total, so the files asked for earlier can decide whether a later one is reported.
 */
#include "runtime/node/environment_instruction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime {
namespace {

constexpr std::array<std::string_view, 4> kProbes = {"npm", "rustc", "cargo", "node"};
constexpr std::array<std::string_view, 5> kReads = {"Cargo.toml", "Cargo.lock", "package.json",
                                                    "package-lock.json", "npm-shrinkwrap.json"};

// Refuses a value that is not in the table or that occurs twice, since a second insert into the
// set reports false. The set holds views into the caller's strings, which outlive the call.
template <std::size_t N>
bool allowed_once(std::span<const std::string> values, std::size_t most,
                  const std::array<std::string_view, N>& allowed) {
  if (values.size() > most) return false;
  std::set<std::string_view> seen;
  for (const std::string& value : values) {
    if (std::ranges::find(allowed, value) == allowed.end() || !seen.insert(value).second) return false;
  }
  return true;
}

core::Json text_or_null(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

std::optional<std::string> tool_version(const ProjectSpace& project, std::string_view tool) {
  auto program = find_tool(captured_root_of(project), tool);
  if (!program) return std::nullopt;
  const std::vector<std::string> arguments{"--version"};
  return run_tool_captured(program->path, arguments, program->name);
}

// npm's script beside the installed Node.js, run by that Node.js.
std::optional<std::string> npm_version(const ProjectSpace& project) {
  // Without Node.js there is nothing to run the script with, so the answer is null before the
  // script is even looked for.
  auto node = find_tool(captured_root_of(project), "node");
  if (!node) return std::nullopt;
  auto script = resolve_package_manager(project, "npm");
  if (!script) return std::nullopt;
  // The script comes first, so Node.js runs it and hands "--version" on to it; the other way round
  // Node.js would print its own version.
  const std::vector<std::string> arguments{strip_verbatim_prefix(*script), "--version"};
  return run_tool_captured(node->path, arguments, node->name);
}

}  // namespace

std::expected<core::Json, std::string> node_environment_instruction(const ProjectSpace& project,
                                                                    std::span<const std::string> probes,
                                                                    std::span<const std::string> reads) {
  if (!allowed_once(probes, kEnvironmentMaxProbes, kProbes) ||
      !allowed_once(reads, kEnvironmentMaxReads, kReads)) {
    return std::unexpected(std::string(kEnvironmentInstructionUnsupported));
  }
  core::Json probe_values = core::Json::object();
  for (const std::string& probe : probes) {
    probe_values[probe] = text_or_null(probe == "npm" ? npm_version(project) : tool_version(project, probe));
  }
  core::Json files = core::Json::array();
  std::size_t total = 0;  // every text read so far counts, reported or not
  for (const std::string& path : reads) {
    auto file = preview_file(project, project.id, path);
    if (!file) {
      files.push_back(core::Json{{"path", path}, {"status", "UNREADABLE"}});
      continue;
    }
    // The total stops at 2,000,001, one past the limit, and so stays over it once it gets there.
    // Files of 900,000, 900,000 and 300,000 bytes reach 2,100,000, which is held at 2,000,001: the
    // third is too large, and so is a fourth of only 10 bytes.
    total = std::min(kEnvironmentMaxTotalBytes + 1, total + file->content.size());
    if (file->content.size() > kEnvironmentMaxFileBytes || total > kEnvironmentMaxTotalBytes) {
      files.push_back(core::Json{{"path", path}, {"status", "TOO_LARGE"}});
      continue;
    }
    files.push_back(core::Json{{"content", std::move(file->content)},
                               {"content_hash", std::move(file->content_hash)},
                               {"path", path},
                               {"status", "READ"}});
  }
  return core::Json{{"files", std::move(files)}, {"probes", std::move(probe_values)}};
}

}  // namespace kovra::runtime
