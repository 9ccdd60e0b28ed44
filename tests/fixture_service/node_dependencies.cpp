#include "tests/fixture_service/node_dependencies.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "tests/fixture_service/members.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The names shown of a list before the rest is counted.
constexpr std::size_t kNamesShown = 6;
// The package managers and Node.js: programs a project's install does not bring.
constexpr std::string_view kMachineTools[] = {"node", "npm", "npx", "pnpm", "pnpx", "yarn", "corepack"};

std::vector<std::string> paths_of(const json& current_files) {
  std::vector<std::string> paths;
  if (!current_files.is_array()) return paths;
  for (const json& file : current_files) {
    std::string path = text_of(member_of(file, "path"));
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

bool holds(const std::vector<std::string>& paths, std::string_view path) {
  return std::ranges::find(paths, path) != paths.end();
}

// The npm lockfile npm ci installs from, when the project has one (npm reads a shrinkwrap first).
std::optional<std::string> npm_lockfile(const std::vector<std::string>& paths) {
  for (const char* lock : {"npm-shrinkwrap.json", "package-lock.json"})
    if (holds(paths, lock)) return std::string(lock);
  return std::nullopt;
}

std::string install_command(const std::vector<std::string>& paths) {
  return npm_lockfile(paths) ? "npm ci" : "npm install";
}

// What the install does about versions: npm's lockfile, a lockfile of another manager npm does not
// read, or none.
std::string version_policy(const std::vector<std::string>& paths) {
  if (auto lock = npm_lockfile(paths))
    return "npm ci ติดตั้งทุกแพ็กเกจตามรุ่นใน " + *lock + " โดยไม่แก้ package.json หรือ lockfile";
  std::string other;
  for (const char* lock : {"pnpm-lock.yaml", "yarn.lock"})
    if (holds(paths, lock)) other = lock;
  const std::string install = "npm install เลือกรุ่นตามช่วงใน package.json และเขียน package-lock.json ลงในโปรเจกต์";
  if (!other.empty()) return "โปรเจกต์ล็อกรุ่นด้วย " + other + " ซึ่ง npm ไม่อ่าน · " + install;
  return "ยังไม่มี lockfile · " + install;
}

std::string names_of(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) text += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kNamesShown) text += " และอีก " + std::to_string(names.size() - kNamesShown) + " รายการ";
  return text;
}

// The scripts npm runs for a step: the step's own between its "pre" and "post" scripts.
std::vector<std::string> step_scripts(const std::string& action, bool pipeline) {
  std::vector<std::string> scripts;
  for (const char* step : {"build", "test", "run"}) {
    if (!pipeline && action != step) continue;
    const std::string script = std::string_view(step) == "run" ? "start" : step;
    for (const char* prefix : {"pre", "", "post"}) scripts.push_back(prefix + script);
  }
  return scripts;
}

struct MissingProgram {
  std::string program;
  std::string script;
};

// The programs the step's scripts call that the machine lacks, as the desktop told them; while
// packages are missing, only those no install brings.
std::vector<MissingProgram> missing_programs(const json& package_facts,
                                             const std::vector<std::string>& scripts, bool packages_missing) {
  std::vector<MissingProgram> missing;
  const json told = member_of(package_facts, "missing_programs");
  if (!told.is_array()) return missing;
  for (const json& entry : told) {
    MissingProgram program{text_of(member_of(entry, "program")), text_of(member_of(entry, "script"))};
    if (program.program.empty() || !holds(scripts, program.script)) continue;
    if (packages_missing && std::ranges::find(kMachineTools, program.program) == std::end(kMachineTools))
      continue;
    missing.push_back(std::move(program));
  }
  return missing;
}

// The version of `manager` that package.json's "packageManager" names ("pnpm@9.1.0+sha512…"), or empty.
std::string pinned_manager_version(const json& node_facts, const std::string& manager) {
  const std::string pinned = text_of(member_of(member_of(node_facts, "package"), "packageManager"));
  if (!pinned.starts_with(manager + "@")) return {};
  const std::string version = pinned.substr(manager.size() + 1);
  return version.substr(0, version.find('+'));
}

// A missing program as the requirements dialog lists it; pnpm and yarn with the command that installs
// them for this user alone (no root rights), where the desktop's lookup of package managers finds them.
json missing_tool(const std::string& program, const json& node_facts) {
  json tool = {{"id", program}, {"name", program}};
  const std::pair<const char*, const char*> sources[] = {
      {"https://pnpm.io/installation", "pnpm.io"},
      {"https://yarnpkg.com/getting-started/install", "yarnpkg.com"}};
  const std::size_t which = program == "pnpm" ? 0 : program == "yarn" ? 1 : 2;
  if (which == 2) return tool;
  const std::string version = pinned_manager_version(node_facts, program);
  tool["installation"] = {{"version", version.empty() ? "ล่าสุด" : version},
                          {"source_url", sources[which].first},
                          {"source_label", sources[which].second},
                          {"target", "~/.local/bin"}};
  tool["install_command"] =
      "npm install --global --prefix ~/.local " + program + (version.empty() ? "" : "@" + version);
  return tool;
}

std::string program_reason(const MissingProgram& missing) {
  std::string reason =
      "script " + missing.script + " เรียก " + missing.program + " ซึ่งไม่พบในเครื่องนี้และใน node_modules/.bin";
  if (missing.program == "pnpm" || missing.program == "yarn") {
    return reason + " · ติดตั้ง " + missing.program + " ตามคำสั่งด้านล่าง แล้วกด ตรวจอีกครั้ง";
  }
  if (std::ranges::find(kMachineTools, missing.program) != std::end(kMachineTools)) {
    return reason + " · ติดตั้ง Node.js ที่มี " + missing.program + " แล้วกด ตรวจอีกครั้ง";
  }
  return reason +
         " · เพิ่มแพ็กเกจที่มีคำสั่งนี้ใน devDependencies ของ package.json หรือติดตั้งคำสั่งนี้ในเครื่อง แล้วกด ตรวจอีกครั้ง";
}

// What the install will put into node_modules: each missing package with the range package.json asks
// for, the version the lockfile names (when the desktop read one) and its section.
json guidance_packages(const std::vector<std::string>& missing, const json& package_facts,
                       const json& node_facts) {
  const json package = member_of(package_facts, "package");
  const json locked = member_of(node_facts, "locked_dependencies");
  json packages = json::array();
  for (const std::string& name : missing) {
    json entry = {{"name", name}};
    for (const char* section : {"dependencies", "devDependencies"}) {
      const json range = member_of(member_of(package, section), name.c_str());
      if (range.is_null()) continue;
      entry["required_version"] = text_of(range);
      entry["section"] = section;
      break;
    }
    const std::string version = text_of(member_of(member_of(locked, name.c_str()), "version"));
    if (!version.empty()) entry["locked_version"] = version;
    packages.push_back(std::move(entry));
  }
  return packages;
}

// The lifecycle scripts npm runs for the project itself on an install, which `--ignore-scripts` skips.
constexpr std::string_view kOwnInstallScripts[] = {"preinstall", "install", "postinstall", "prepublish",
                                                   "preprepare", "prepare", "postprepare"};

// What the install leaves undone of the project's own: the lifecycle scripts of its package.json
// (`package_facts` is the desktop's "static_manifest") and of its workspaces, which npm runs on an
// install and `--ignore-scripts` skips with the packages' own; with what to do instead. Empty for a
// project that has neither.
std::string own_scripts_skipped(const json& package_facts) {
  const json package = member_of(package_facts, "package");
  const json scripts = member_of(package, "scripts");
  std::vector<std::string> named;
  for (std::string_view script : kOwnInstallScripts)
    if (scripts.is_object() && scripts.contains(script)) named.emplace_back(script);
  const bool workspaces = !member_of(package, "workspaces").is_null();
  if (named.empty() && !workspaces) return {};
  std::string whose;
  if (!named.empty()) whose = "script " + names_of(named) + " ใน package.json";
  if (workspaces) whose += std::string(whose.empty() ? "" : " และ ") + "script prepare ของแต่ละ workspace";
  return "การติดตั้งนี้ไม่รัน lifecycle scripts ทั้งของแพ็กเกจและของโปรเจกต์เอง จึงไม่รัน " + whose +
         " · ถ้าโปรเจกต์ต้อง compile ด้วย script เหล่านี้ก่อน Build/Test/Run ให้เรียกคำสั่งนั้นจาก script build หรือ "
         "pretest ใน package.json";
}

}  // namespace

std::vector<std::string> missing_node_packages(const json& package_facts) {
  std::vector<std::string> names;
  const json told = member_of(package_facts, "missing_packages");
  if (!told.is_array()) return names;
  for (const json& name : told)
    if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

std::string missing_packages_reason(const json& package_facts) {
  const std::vector<std::string> missing = missing_node_packages(package_facts);
  if (missing.empty()) return {};
  return "node_modules ยังไม่มีแพ็กเกจที่ package.json ระบุ " + std::to_string(missing.size()) +
         " รายการ: " + names_of(missing);
}

void check_node_dependencies(const json& current_files, const json& facts, const std::string& action,
                             bool pipeline, json& record) {
  const json package_facts = member_of(facts, "static_manifest");
  const json node_facts = member_of(facts, "node");
  const std::vector<std::string> paths = paths_of(current_files);
  const std::vector<std::string> packages = missing_node_packages(package_facts);
  const std::vector<MissingProgram> programs =
      missing_programs(package_facts, step_scripts(action, pipeline), !packages.empty());
  if (packages.empty() && programs.empty()) return;

  std::vector<std::string> reasons;
  if (!packages.empty()) {
    reasons.push_back(missing_packages_reason(package_facts) + " · กด ติดตั้ง dependencies อัตโนมัติ เพื่อรัน " +
                      install_command(paths) + " ในโฟลเดอร์โปรเจกต์ก่อน Build/Test/Run");
    if (std::string skipped = own_scripts_skipped(package_facts); !skipped.empty())
      reasons.push_back(std::move(skipped));
    json guidance = {{"packages", guidance_packages(packages, package_facts, node_facts)},
                     {"project_target", "node_modules"},
                     {"version_policy", version_policy(paths)}};
    const std::string node =
        text_of(member_of(member_of(member_of(node_facts, "package"), "engines"), "node"));
    if (!node.empty()) guidance["node_requirement"] = node;
    const std::string manager = text_of(member_of(member_of(node_facts, "package"), "packageManager"));
    if (!manager.empty()) guidance["package_manager_requirement"] = manager;
    record["installation_guidance"] = std::move(guidance);
    record["install_available"] = true;
  }
  json tools = record.contains("missing_tools") ? record["missing_tools"] : json::array();
  for (const MissingProgram& program : programs) {
    reasons.push_back(program_reason(program));
    const bool listed =
        std::ranges::any_of(tools, [&](const json& tool) { return tool["id"] == program.program; });
    if (!listed) tools.push_back(missing_tool(program.program, node_facts));
  }
  std::string message;
  for (const std::string& reason : reasons) message += (message.empty() ? "" : " · ") + reason;
  record["ready"] = false;
  record["message"] = std::move(message);
  record["missing_tools"] = std::move(tools);
}

std::expected<json, std::string> node_install_grant(const json& current_files, const json& facts) {
  const std::vector<std::string> paths = paths_of(current_files);
  if (!holds(paths, "package.json") || member_of(facts, "static_manifest").is_null()) {
    return std::unexpected(
        std::string("Kovra fixture ติดตั้ง dependencies ของ Node ได้เฉพาะโปรเจกต์ที่มี package.json ที่ root"));
  }
  const std::optional<std::string> lock = npm_lockfile(paths);
  // No lifecycle script runs, the packages' nor the project's own (the offer and the question say so
  // where the project has any): installing is not building; npm asks its registry for the packages
  // alone (no audit, no funding request).
  std::vector<std::string> arguments = {lock ? "ci" : "install", "--ignore-scripts", "--no-audit",
                                        "--no-fund"};
  std::vector<std::string> required = {"package.json"};
  if (lock) required.push_back(*lock);
  json grant = {{"operations", json::array({{{"tool", "npm"},
                                             {"arguments", std::move(arguments)},
                                             {"manifest", "package.json"},
                                             {"required_paths", std::move(required)}}})},
                {"record_dependency_receipt_on_success", true},
                {"node_manifest", "package.json"}};
  std::string consent =
      lock ? "ติดตั้งแพ็กเกจตาม " + *lock +
                 " ลงใน node_modules ของโปรเจกต์ด้วยคำสั่งด้านบน โดยไม่รัน lifecycle scripts ของแพ็กเกจ"
           : std::string(
                 "ติดตั้งแพ็กเกจตามช่วงรุ่นใน package.json ลงใน node_modules ของโปรเจกต์ด้วยคำสั่งด้านบน โดยไม่รัน "
                 "lifecycle scripts ของแพ็กเกจ · npm install เขียน package-lock.json ลงในโปรเจกต์");
  if (std::string skipped = own_scripts_skipped(member_of(facts, "static_manifest")); !skipped.empty())
    consent += " · " + skipped;
  grant["consent_message"] = std::move(consent);
  return grant;
}

}  // namespace kovra::fixture
