/*
 * Turns a fresh scan of a project into JSON arrays about its Cargo and Node manifests, in scan
 * order, and writes the dependency receipt of a Node folder. The Node functions first open a
 * manifest's folder as a project of its own, so facts, review and receipt belong to that folder
 * and not to the whole project. The first error is returned in place of the records gathered so
 * far.
 */
#include "runtime/process/subproject_facts.hpp"

#include <sys/stat.h>

#include <vector>

#include "runtime/files/file_access.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/node/typescript_config_review.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/process/facts.hpp"

namespace kovra::runtime {

std::expected<core::Json, std::string> discover_cargo_packages(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());
  core::Json out = core::Json::array();
  for (const auto& file : scan->manifest) {
    if (!node_manifest_beside_cargo(file.path)) continue;
    auto preview = preview_file(project, project.id, file.path);
    if (!preview) return std::unexpected(std::move(preview).error());
    core::Json entry = core::Json::object();
    entry["manifest"] = file.path;
    entry["content_hash"] = file.content_hash;
    // Text that does not parse is no error here: it is reported inside the observation, and only a
    // failed scan or preview ends the call.
    entry["observation"] = process::cargo_facts_from_text(preview->content);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<core::Json, std::string> discover_node_subprojects(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());
  // These point into scan->manifest, so the scan must stay alive and unchanged until the loop
  // below is done.
  std::vector<const FileHash*> manifests;
  for (const auto& file : scan->manifest) {
    // The leading slash keeps the root's own manifest out: "web/package.json" matches,
    // "package.json" does not.
    if (file.path.ends_with("/package.json")) manifests.push_back(&file);
  }
  // Counted before any folder is opened, so a project over the limit is refused without collecting
  // facts.
  if (manifests.size() > kNodeSubprojectsMax)
    return std::unexpected("Too many Node subprojects; maximum eight observations");
  core::Json out = core::Json::array();
  for (const FileHash* file : manifests) {
    // All or nothing: a manifest whose folder breaks the manifest rules fails the discovery rather
    // than silently dropping a project from the list.
    auto subproject = open_node_manifest_dir(project, file->path);
    if (!subproject) return std::unexpected(std::move(subproject).error());
    auto facts = collect_node_facts(*subproject);
    if (!facts) return std::unexpected(std::move(facts).error());
    core::Json entry = core::Json::object();
    entry["manifest"] = file->path;
    entry["content_hash"] = file->content_hash;
    entry["observation"] = std::move(*facts);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// A "node_modules" folder of its own: looked at without following a link, so a link to packages
// elsewhere does not count as installed dependencies.
bool has_real_node_modules(const ProjectSpace& subproject) {
  struct stat st {};
  const std::string modules = subproject.root + "/node_modules";
  // Any lstat failure, not just a missing entry, counts as no installed dependencies.
  return ::lstat(modules.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<core::Json, std::string> front_end_facts(const ProjectSpace& project,
                                                       const std::string& manifest) {
  auto subproject = open_node_manifest_dir(project, manifest);
  if (!subproject) return std::unexpected(std::move(subproject).error());
  auto review = review_typescript_configuration(*subproject);
  if (!review) return std::unexpected(std::move(review).error());
  // Keeps the folder with its slash: "web/package.json" has 16 characters, and taking off 12
  // leaves "web/"; the root manifest leaves an empty prefix. The manifest must be at least 12
  // characters long for the subtraction to hold, and the caller passes only paths that
  // is_node_manifest_path accepted.
  const std::string prefix = manifest.substr(0, manifest.size() - std::string_view("package.json").size());
  core::Json facts = core::Json::object();
  facts["manifest"] = manifest;
  facts["entry"] = prefix + "index.html";
  // Checked against the sub-project's own root, so without the prefix; the reported paths carry it
  // because they are read from the project's root.
  facts["entry_exists"] = check_runtime_path(subproject->root, "index.html").has_value();
  facts["build_output"] = prefix + "dist/index.html";
  facts["build_output_exists"] = check_runtime_path(subproject->root, "dist/index.html").has_value();
  facts["dependencies_present"] = has_real_node_modules(*subproject);
  facts["configuration_review"] = std::move(*review);
  return facts;
}

}  // namespace

std::expected<core::Json, std::string> node_subproject_facts(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());
  core::Json out = core::Json::array();
  for (const auto& file : scan->manifest) {
    // Compares records made, not files seen, so paths skipped below do not use up the limit.
    if (out.size() == kNodeSubprojectsMax) break;
    if (!is_node_manifest_path(file.path)) continue;
    auto facts = front_end_facts(project, file.path);
    if (!facts) return std::unexpected(std::move(facts).error());
    out.push_back(std::move(*facts));
  }
  return out;
}

std::expected<void, std::string> record_node_dependency_receipt(const ProjectSpace& project,
                                                                std::string_view manifest) {
  // Opening comes first, so a manifest that is refused returns before anything is written.
  auto folder = open_node_manifest_dir(project, manifest);
  if (!folder) return std::unexpected(std::move(folder).error());
  return write_dependency_receipt(*folder);
}

}  // namespace kovra::runtime
