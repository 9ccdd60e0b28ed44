/*
 * Finds the script that runs npm, pnpm or yarn under Node.js, starting from the node that the
 * project's tool lookup returns. The search builds an ordered list of folders, first around the
 * real node executable and then from the PATH, and returns the first script that lies outside the
 * project root. npm and yarn are looked up at a fixed path, while pnpm goes through its
 * package.json. Paths are made canonical before they are compared, because the containment test
 * works on text alone.
 */
#include "runtime/node/package_managers.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/json.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime {
namespace {

// With a null buffer realpath allocates the result, so it is freed here once copied. Failure, such
// as a path that does not exist, becomes an empty string, which callers must test for.
std::string canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Compares text only, so both paths should already be canonical. The '/' check stops a sibling
// with the same prefix from matching: "/a/pnpm" holds "/a/pnpm/x" but not "/a/pnpm-old/x".
bool inside_text(std::string_view folder, std::string_view path) {
  if (folder == "/") return true;
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// "/opt/bin/node" gives "/opt/bin", "/node" gives "/", and a name without a slash gives an empty
// string.
std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_manifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte more than the limit is asked for, so that a file of exactly the limit passes and a
  // longer one is told apart without reading it all. A shorter file ends the read early, which
  // sets eof and fail but not bad; gcount then gives the true length.
  text.resize(kPackageManifestLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > kPackageManifestLimit) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool node_script(std::string_view path) {
  return path.ends_with(".cjs") || path.ends_with(".mjs") || path.ends_with(".js");
}

// The search folder's script of `manager`: a fixed path for npm and yarn, pnpm's from its package.
std::optional<std::string> manager_script(const std::string& folder, std::string_view manager) {
  if (manager == "pnpm") {
    // npm may link a global package from elsewhere; the real path is needed because the script's
    // own real path is later tested against it.
    const std::string package = canonical_path(folder + "/node_modules/pnpm");
    return package.empty() ? std::nullopt : package_command_script(package, "pnpm");
  }
  const std::string_view script =
      manager == "npm" ? "node_modules/npm/bin/npm-cli.js" : "node_modules/yarn/bin/yarn.js";
  const std::string found = canonical_path(folder + "/" + std::string(script));
  return !found.empty() && regular_file(found) ? std::optional<std::string>(found) : std::nullopt;
}

}  // namespace

std::optional<std::string> package_command_script(const std::string& package_folder,
                                                  std::string_view command) {
  const std::optional<std::string> text = read_manifest(package_folder + "/package.json");
  if (!text) return std::nullopt;
  auto manifest = core::parse_json(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const auto bin = manifest->find("bin");
  if (bin == manifest->end()) return std::nullopt;
  std::string named;
  if (bin->is_string()) {
    // A single command carries the package's own name.
    const auto name = manifest->find("name");
    // A name that is missing, not a string or different from the command gives nothing.
    if (name == manifest->end() || *name != command) return std::nullopt;
    named = bin->get<std::string>();
  } else if (bin->is_object()) {
    const auto entry = bin->find(command);
    if (entry == bin->end() || !entry->is_string()) return std::nullopt;
    named = entry->get<std::string>();
  } else {
    return std::nullopt;
  }
  // For example "bin/pnpm.cjs" is kept, while "pnpm", a native program, is replaced by the
  // fallback entry.
  const std::string script = node_script(named) ? named : std::string(kPnpmNodeEntry);
  const std::string found = canonical_path(package_folder + "/" + script);
  // Since links and ".." are already resolved, a "bin" of "../evil.js" shows up here as a path
  // beside the package and is refused.
  if (found.empty() || found == package_folder || !inside_text(package_folder, found) || !regular_file(found))
    return std::nullopt;
  return found;
}

std::expected<std::string, std::string> resolve_package_manager(const ProjectSpace& project,
                                                                std::string_view manager) {
  auto node = find_tool_in_cargo_or_path(captured_root_of(project), "node");
  if (!node) return std::unexpected(std::move(node).error());
  // Node.js as installed: <prefix>/bin/node, with global packages in <prefix>/lib/node_modules.
  const std::string real_node = canonical_path(*node);
  // Following the link leads to the real installation: /usr/local/bin/node linked to
  // /opt/node/bin/node gives /opt/node/bin. If it cannot be resolved, the path as found is used.
  const std::string node_folder = parent_folder(real_node.empty() ? *node : real_node);
  if (node_folder.empty()) return std::unexpected("Node directory unavailable");
  if (manager != "npm" && manager != "pnpm" && manager != "yarn")
    return std::unexpected("Unsupported package manager");
  // Order is priority: the folders around node come before those of the PATH, and the first match
  // wins.
  std::vector<std::string> folders{node_folder, node_folder + "/../lib"};
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    const std::string text(path);
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = text.find(':', start);
      // For the last entry the count is npos, which takes the rest of the text. "/a/bin:/b/bin"
      // yields "/a/bin" and then "/b/bin", searched as "/a/bin/../lib" and "/b/bin/../lib".
      const std::string entry = text.substr(start, colon == std::string::npos ? colon : colon - start);
      // Relative and empty entries would search wherever the desktop happens to run.
      if (!entry.empty() && entry.front() == '/') folders.push_back(entry + "/../lib");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // Found scripts are real paths, so the root must be one too, or a project opened through a link
  // would not match its own files.
  std::string root = canonical_path(captured_root_of(project));
  if (root.empty()) root = captured_root_of(project);
  for (const auto& folder : folders) {
    const std::optional<std::string> found = manager_script(folder, manager);
    // A script inside the project is passed over and the search goes on, so a copy in the project
    // does not hide an installed one further down the list.
    if (found && !inside_text(root, *found)) return *found;
  }
  return std::unexpected("ไม่พบ CLI " + std::string(manager) + " ที่ติดตั้งคู่กับ Node.js หรือ global npm prefix");
}

}  // namespace kovra::runtime
