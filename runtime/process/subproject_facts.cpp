#include "runtime/process/subproject_facts.hpp"

#include <vector>

#include "runtime/files/file_access.hpp"
#include "runtime/kinds/subprojects.hpp"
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
    entry["observation"] = process::cargo_facts_from_text(preview->content);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<core::Json, std::string> discover_node_subprojects(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());
  std::vector<const FileHash*> manifests;
  for (const auto& file : scan->manifest) {
    if (file.path.ends_with("/package.json")) manifests.push_back(&file);
  }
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

std::expected<void, std::string> record_node_dependency_receipt(const ProjectSpace& project,
                                                                std::string_view manifest) {
  auto folder = open_node_manifest_dir(project, manifest);
  if (!folder) return std::unexpected(std::move(folder).error());
  return write_dependency_receipt(*folder);
}

}  // namespace kovra::runtime
