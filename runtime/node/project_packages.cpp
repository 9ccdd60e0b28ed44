#include "runtime/node/project_packages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/fs/checked.hpp"
#include "platform/fs/syscalls.hpp"
#include "runtime/files/file_access.hpp"

namespace kovra::runtime {
namespace {

namespace pfs = platform::fs;

// Inside node_modules a package manager links packages to one another: links are followed there, but
// only while they stay beneath node_modules, and never into another mount.
constexpr std::uint64_t kResolveInsideModules =
    0x08 /*RESOLVE_BENEATH*/ | 0x02 /*RESOLVE_NO_MAGICLINKS*/ | 0x01 /*RESOLVE_NO_XDEV*/;

// Most bytes of a package's package.json that are read for its entry points.
constexpr std::size_t kPackageManifestLimit = 1'000'000;

std::string under(std::string_view folder, std::string_view rest) {
  return folder.empty() ? std::string(rest) : std::string(folder) + "/" + std::string(rest);
}

pfs::UniqueFd open_beneath(int dir, const std::string& path, int flags, std::uint64_t resolve) {
  return pfs::UniqueFd(pfs::real_syscalls().open_at(dir, path.c_str(), flags | O_CLOEXEC, 0, resolve));
}

// The project root's descriptor, held by `locks`, once its identity is the opened project's; -1 when
// the folder at the root's path is no longer that project.
int root_of(const ProjectSpace& project, FolderLocks& locks) {
  if (!check_root_identity(locks, project.project_root(), "")) return -1;
  return locks.find(project.root);
}

// The node_modules of `folder`, reached through no link and no mount.
pfs::UniqueFd open_modules(const ProjectSpace& project, std::string_view folder) {
  FolderLocks locks;
  const int root = root_of(project, locks);
  if (root < 0) return {};
  return open_beneath(root, under(folder, "node_modules"), O_PATH | O_DIRECTORY, pfs::kResolveStrict);
}

std::optional<mode_t> kind_at(int dir, const std::string& path, std::uint64_t resolve) {
  pfs::UniqueFd fd = open_beneath(dir, path, O_PATH, resolve);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

bool regular_at(int dir, const std::string& path, std::uint64_t resolve = kResolveInsideModules) {
  return kind_at(dir, path, resolve) == S_IFREG;
}

std::optional<core::Json> package_json_at(int modules, const std::string& path) {
  pfs::UniqueFd fd = open_beneath(modules, path, O_RDONLY | O_NONBLOCK, kResolveInsideModules);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = pfs::read_bounded(pfs::real_syscalls(), fd.get(), kPackageManifestLimit + 1);
  if (!text || text->size() > kPackageManifestLimit) return std::nullopt;
  auto parsed = core::parse_json(*text, {.refuse_duplicates = false});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The parts of a workspace pattern with "./" dropped, when it stays among the project's folders: no
// absolute path, no empty, "." or ".." part, and no glob but one "*" as its whole last part.
std::optional<std::string_view> plain_pattern(std::string_view pattern, bool& every_folder) {
  if (pattern.starts_with("./")) pattern.remove_prefix(2);
  every_folder = pattern == "*" || pattern.ends_with("/*");
  const std::string_view folder =
      every_folder ? pattern.substr(0, pattern.size() - (pattern == "*" ? 1 : 2)) : pattern;
  if (!every_folder && folder.empty()) return std::nullopt;
  if (folder.find_first_of("\\:*?[]{}!") != std::string_view::npos || folder.starts_with('~'))
    return std::nullopt;
  if (folder.empty()) return folder;
  for (std::string_view part : split_project_path(folder)) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  }
  return folder;
}

}  // namespace

bool holds_package(const ProjectSpace& project, std::string_view folder, std::string_view package,
                   std::string_view subpath) {
  const pfs::UniqueFd modules = open_modules(project, folder);
  if (!modules) return false;
  const std::string base(package);
  const std::optional<core::Json> manifest = package_json_at(modules.get(), base + "/package.json");
  if (!manifest) return false;
  // A package with an export map resolves every name through it, or fails there.
  if (manifest->contains("exports") && !(*manifest)["exports"].is_null()) return true;
  constexpr std::array<std::string_view, 3> kIndexes = {"/index.js", "/index.json", "/index.node"};
  if (subpath.empty()) {
    const core::Json& main = manifest->contains("main") ? (*manifest)["main"] : core::Json();
    if (main.is_string() && !main.get_ref<const std::string&>().empty()) return true;  // found, or an error
    for (std::string_view index : kIndexes) {
      if (regular_at(modules.get(), base + std::string(index))) return true;
    }
    return false;
  }
  const std::string file = base + "/" + std::string(subpath);
  for (std::string_view extension : {"", ".js", ".json", ".node"}) {
    if (regular_at(modules.get(), file + std::string(extension))) return true;
  }
  for (std::string_view index : kIndexes) {
    if (regular_at(modules.get(), file + std::string(index))) return true;
  }
  return false;
}

bool holds_program(const ProjectSpace& project, std::string_view folder, std::string_view name) {
  const pfs::UniqueFd modules = open_modules(project, folder);
  if (!modules) return false;
  const pfs::UniqueFd program =
      open_beneath(modules.get(), ".bin/" + std::string(name), O_PATH, kResolveInsideModules);
  struct stat st {};
  // A program without its execute permission is passed over by the shell's lookup, which then goes
  // on along the PATH: it is held only when it can be run.
  return program && ::fstat(program.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(program.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0;
}

bool holds_pnpm_workspace(const ProjectSpace& project, std::string_view folder) {
  FolderLocks locks;
  const int root = root_of(project, locks);
  if (root < 0) return false;
  for (std::string at(folder);;) {
    if (regular_at(root, under(at, "pnpm-workspace.yaml"), pfs::kResolveStrict)) return true;
    if (at.empty()) return false;
    const std::size_t slash = at.rfind('/');
    at = slash == std::string::npos ? std::string() : at.substr(0, slash);
  }
}

std::expected<core::Json, std::string> read_package_manifest(const ProjectSpace& project,
                                                             std::string_view folder) {
  auto file = preview_file(project, project.id, under(folder, "package.json"));
  if (!file) return std::unexpected(std::move(file).error());
  auto parsed = core::parse_json(file->content, {.refuse_duplicates = false});
  if (!parsed) return std::unexpected(std::string());
  return std::move(*parsed);
}

const std::string* package_script(const core::Json& manifest, std::string_view name) {
  if (!manifest.is_object()) return nullptr;
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return nullptr;
  const auto script = scripts->find(std::string(name));
  if (script == scripts->end() || !script->is_string()) return nullptr;
  return &script->get_ref<const std::string&>();
}

std::expected<std::vector<YarnWorkspace>, std::string> yarn_workspaces(const ProjectSpace& project,
                                                                       std::string_view folder,
                                                                       const core::Json& manifest) {
  const core::Json* patterns = nullptr;
  if (const auto found = manifest.find("workspaces"); found != manifest.end()) {
    patterns = found->is_object() && found->contains("packages") ? &(*found)["packages"] : &*found;
  }
  std::vector<YarnWorkspace> out;
  if (patterns == nullptr || !patterns->is_array()) return out;
  FolderLocks locks;
  const int root = root_of(project, locks);
  // A folder of the project that holds a package.json is a workspace; its name is that file's.
  auto add = [&](const std::string& at) -> bool {
    if (!regular_at(root, under(at, "package.json"), pfs::kResolveStrict)) return true;  // no workspace
    auto read = read_package_manifest(project, at);
    if (!read) return false;
    const core::Json name = read->is_object() && read->contains("name") ? (*read)["name"] : core::Json();
    out.push_back({at, name.is_string() ? name.get<std::string>() : std::string()});
    return true;
  };
  for (const core::Json& entry : *patterns) {
    const std::string pattern = entry.is_string() ? entry.get<std::string>() : entry.dump();
    bool every_folder = false;
    const std::optional<std::string_view> plain =
        entry.is_string() ? plain_pattern(pattern, every_folder) : std::nullopt;
    if (!plain || root < 0) return std::unexpected(pattern);
    const std::string base = under(folder, *plain);
    pfs::UniqueFd listed =
        open_beneath(root, base.empty() ? "." : base, O_RDONLY | O_DIRECTORY, pfs::kResolveStrict);
    if (!listed) {
      // A folder that is not there names no workspace; a link or a mount on the way may name one
      // anywhere.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(pattern);
    }
    if (!every_folder) {
      if (!add(base)) return std::unexpected(pattern);
      continue;
    }
    DIR* listing = ::fdopendir(listed.get());
    if (listing == nullptr) return std::unexpected(pattern);
    const int dir = listed.release();
    bool refused = false;
    while (const dirent* item = ::readdir(listing)) {
      const std::string_view name = item->d_name;
      if (name.starts_with('.') || name == "node_modules") continue;  // yarn's glob leaves them out
      struct stat st {};
      if (::fstatat(dir, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        refused = true;  // a linked folder may be a workspace anywhere
        break;
      }
      if (S_ISDIR(st.st_mode) && !add(under(base, name))) {
        refused = true;
        break;
      }
    }
    ::closedir(listing);
    if (refused) return std::unexpected(pattern);
  }
  return out;
}

}  // namespace kovra::runtime
