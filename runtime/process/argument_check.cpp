#include "runtime/process/argument_check.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/argument_options.hpp"
#include "runtime/kinds/argument_places.hpp"
#include "runtime/kinds/argument_refusals.hpp"
#include "runtime/kinds/place_checks.hpp"
#include "runtime/node/project_packages.hpp"

namespace kovra::runtime::process {
namespace {

namespace refusals = argument_refusals;

using Checked = std::expected<void, std::string>;

constexpr std::string_view kBoundary = "Server operation violates executor boundary";

// Scripts calling scripts, and commands run in workspaces, are followed to this depth.
constexpr int kMostScriptDepth = 4;

std::unexpected<std::string> refuse(std::string_view detail) {
  std::string text(kBoundary);
  text.append(": ").append(detail);
  return std::unexpected(std::move(text));
}

// The words of a script that is one plain call of a program: words of letters, digits and
// "-_./=:@,+%^" separated by blanks, so that no shell reads anything else into it (several commands,
// pipes, redirections, variables, quotes, globs, a leading "~"). Nothing for any other script.
std::optional<std::vector<std::string>> plain_call(std::string_view script) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : script) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_./=:@,+%^").find(c) != std::string_view::npos;
    if (!plain) return std::nullopt;
    word.push_back(c);
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

class ProjectCheck {
 public:
  explicit ProjectCheck(const ProjectSpace& project) : project_(project) {}

  Checked line(std::string_view tool, const std::vector<std::string>& words, const std::string& folder,
               int depth) const;
  Checked reading(const ArgumentReading& reading, const std::string& folder, int depth) const;

 private:
  Checked script(const ScriptCall& call, const std::string& folder, int depth) const;
  Checked handed(const ScriptCall& call, const std::string& text, const std::string& folder, int depth) const;
  Checked workspaces(const WorkspaceCall& call, const std::string& folder, int depth) const;

  const ProjectSpace& project_;
};

Checked ProjectCheck::line(std::string_view tool, const std::vector<std::string>& words,
                           const std::string& folder, int depth) const {
  if (depth > kMostScriptDepth) return refuse(std::string(refusals::kTooDeep));
  auto read = read_tool_arguments(tool, words);
  if (!read) return refuse(read.error());
  return reading(*read, folder, depth);
}

Checked ProjectCheck::reading(const ArgumentReading& reading, const std::string& folder, int depth) const {
  for (const NamedPlace& place : reading.places) {
    if (!place_stays_inside(place, folder) || !place_stays_on_disk(place, project_.root, folder))
      return refuse(refusals::place_outside(place));
  }
  for (const NamedModule& module : reading.modules) {
    const bool held = module.program ? holds_program(project_, folder, module.package)
                                     : holds_package(project_, folder, module.package, module.subpath);
    if (!held) return refuse(refusals::module_not_held(module));
  }
  if (!reading.pnpm_workspace.empty() && !holds_pnpm_workspace(project_, folder))
    return refuse(refusals::pnpm_workspace_outside(reading.pnpm_workspace.front()));
  for (const ScriptCall& call : reading.scripts) {
    if (auto checked = script(call, folder, depth); !checked) return checked;
  }
  for (const WorkspaceCall& call : reading.workspaces) {
    if (auto checked = workspaces(call, folder, depth); !checked) return checked;
  }
  return {};
}

// The script of the call's name, or with pnpm and yarn the program they run in its place. The
// project's script runs as it was written; what it starts is the project's or the user's own, because
// no step starts where another user could have placed something around the project
// (surroundings.hpp).
Checked ProjectCheck::script(const ScriptCall& call, const std::string& folder, int depth) const {
  auto manifest = read_package_manifest(project_, folder);
  if (!manifest) return refuse(refusals::manifest_not_read(call.manager));
  if (const std::string* text = package_script(*manifest, call.script))
    return handed(call, *text, folder, depth);
  if (call.or_program) {
    // Its words were read by the program's rules with the line; it must be the project's own, where
    // the manager looks for it.
    if (!call.other_packages.empty()) {
      return refuse(refusals::program_of_other_packages(call.other_packages, call.manager, call.script));
    }
    if (argument_options::exec_rules(call.script) == nullptr)
      return refuse(refusals::unknown_program(call.script, call.manager));
    if (!holds_program(project_, folder, call.script))
      return refuse(refusals::module_not_held({"", call.manager, call.script, call.script, {}, true}));
    return {};
  }
  if (call.fallback) return handed(call, std::string(*call.fallback), folder, depth);
  if (call.words.empty()) return {};  // the manager finds no such script and runs nothing
  return refuse(refusals::script_missing(call.manager, call.script, call.words.front()));
}

// Words handed to the script `text`: read by the rules of the tool it calls, after its own words.
Checked ProjectCheck::handed(const ScriptCall& call, const std::string& text, const std::string& folder,
                             int depth) const {
  if (call.words.empty()) return {};
  if (!call.other_packages.empty()) {
    return refuse(refusals::script_of_other_packages(call.manager, call.script, call.other_packages,
                                                     call.words.front()));
  }
  const std::optional<std::vector<std::string>> words = plain_call(text);
  if (!words || argument_options::script_rules(words->front()) == nullptr)
    return refuse(refusals::script_not_read(call.manager, call.script, call.words.front()));
  std::vector<std::string> line(words->begin() + 1, words->end());
  line.insert(line.end(), call.words.begin(), call.words.end());
  if (auto checked = this->line(words->front(), line, folder, depth + 1); !checked) return checked;
  // pnpm and yarn hand the words on as they are; a leading "--" may reach the script or not, so
  // the line is read both ways.
  if (call.manager == "npm" || call.words.front() != "--") return {};
  line.erase(line.begin() + static_cast<std::ptrdiff_t>(words->size() - 1));
  return this->line(words->front(), line, folder, depth + 1);
}

Checked ProjectCheck::workspaces(const WorkspaceCall& call, const std::string& folder, int depth) const {
  auto manifest = read_package_manifest(project_, folder);
  if (!manifest) return refuse(refusals::manifest_not_read("yarn"));
  if (!manifest->is_object() || !manifest->contains("workspaces")) return refuse(refusals::no_workspaces());
  auto found = yarn_workspaces(project_, folder, *manifest);
  if (!found) return refuse(refusals::workspace_pattern_outside(found.error()));
  if (found->empty()) return refuse(refusals::no_workspaces());
  bool named = false;
  for (const YarnWorkspace& workspace : *found) {
    if (call.name && workspace.name != *call.name) continue;
    named = true;
    if (auto checked = line("yarn", call.words, workspace.folder, depth + 1); !checked) return checked;
  }
  if (!named) return refuse(refusals::workspace_missing(call.name.value_or("")));
  return {};
}

}  // namespace

Checked check_arguments_in_project(const ProjectSpace& project, const Operation& operation) {
  return ProjectCheck(project).line(operation.tool, operation.arguments, operation_folder(operation), 0);
}

}  // namespace kovra::runtime::process
