/*
 * Decides from text alone whether a path may name a Node manifest, and turns an accepted path into
 * a Project Space for its folder. The text check comes first, so a refused path causes no file
 * access. After it come a preview read, a walk over the folder's components, the open itself and a
 * comparison of the new root with the project's. The Cargo check applies the same text rules to a
 * sibling name.
 */
#include "runtime/kinds/subprojects.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include "runtime/files/file_access.hpp"

namespace kovra::runtime {

namespace {

// True when `path` lies strictly below `folder`, compared by whole components.
bool strictly_inside(std::string_view folder, std::string_view path) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  // The size test comes first so that the index stays in range; the slash test keeps "/p" from
  // containing "/pq".
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

bool is_node_manifest_path(std::string_view path) {
  if (path.size() > 240) return false;
  // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  const auto parts = split_project_path(path);
  if (parts.size() > 4 || parts.back() != "package.json") return false;
  constexpr std::array<std::string_view, 5> kReserved = {"dist", "build", "target", "vendor", "node_modules"};
  for (auto part : parts) {
    if (part.empty() || part.front() == '.') return false;
    for (auto reserved : kReserved) {
      if (part == reserved) return false;
    }
  }
  return true;
}

bool node_manifest_beside_cargo(std::string_view path) {
  constexpr std::string_view kCargo = "Cargo.toml";
  if (!path.ends_with(kCargo)) return false;
  std::string sibling(path.substr(0, path.size() - kCargo.size()));
  // "xCargo.toml" becomes "xpackage.json" here, which the file name test then refuses.
  sibling += "package.json";
  return is_node_manifest_path(sibling);
}

std::expected<ProjectSpace, std::string> open_node_manifest_dir(const ProjectSpace& project,
                                                                std::string_view manifest_path) {
  if (!is_node_manifest_path(manifest_path)) return std::unexpected("Invalid in-project Node manifest");
  // The read proves the manifest is an in-project file; its content is not needed here.
  if (auto preview = preview_file(project, project.id, manifest_path); !preview) {
    return std::unexpected(std::move(preview).error());
  }
  std::string_view folder =
      manifest_path.substr(0, manifest_path.size() - std::string_view("package.json").size());
  while (folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.empty()) return project;

  std::string walked = project.root;
  for (auto part : split_project_path(folder)) {
    walked += '/';
    walked += part;
    struct stat st {};
    // Each prefix is checked in turn because AT_SYMLINK_NOFOLLOW covers just the last component:
    // for "apps/ui", first root/apps, then root/apps/ui.
    if (::fstatat(AT_FDCWD, walked.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected("Node project directory missing");
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected("Node project directory cannot be a link");
  }
  auto opened = open_project_root(walked);
  if (!opened) return std::unexpected(std::move(opened).error());
  if (!strictly_inside(project.root, opened->root))
    return std::unexpected("Node project outside captured root");
  opened->captured_root = captured_root_of(project);
  return opened;
}

}  // namespace kovra::runtime
