/*
 * Decides which files on disk a Node operation may use as its program, script or input, and
 * assembles the command that runs it. Two checks carry the path rules: check_runtime_path lets the
 * kernel refuse links while it opens a project file, and dependency_tool_path resolves links first
 * and then compares where they end. check_operation_paths picks one of the two for each required
 * path of a command. Package managers are searched for outwards from the installed Node.js,
 * skipping what lies in the project. Failures travel as text in std::expected.
 */
#include "runtime/typescript_runtime.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/utf8.hpp"
#include "runtime/subprojects.hpp"
#include "runtime/tool_lookup.hpp"

namespace kovra::runtime {

using core::UniqueFd;

namespace {

// Empty components are kept so that callers can refuse them: "dist//a" gives "dist", "", "a", and
// "dist/" gives "dist", "". An empty text still gives one empty part. The parts are views into rel
// and must not outlive it.
std::vector<std::string_view> split_components(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    parts.push_back(
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The kernel enforces the limits during the walk itself: leaving dirfd fails with EXDEV and a link
// on the way with ELOOP, the two codes check_runtime_path translates. open_how is zeroed because
// the kernel rejects stray values in its other fields.
int openat2_beneath(int dirfd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Compares whole components, not characters, so "/p/node_modules2/x" is not inside
// "/p/node_modules". Both paths must already be resolved, since ".." and links are not interpreted
// here. A path equal to base counts as inside.
bool inside(const std::filesystem::path& base, const std::filesystem::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;  // a trailing separator
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> check_runtime_path(const std::string& root, std::string_view rel) {
  const std::string kInvalid = "Node runtime path invalid";
  if (rel.empty() || rel.find('\\') != std::string_view::npos) return std::unexpected(kInvalid);
  for (auto part : split_components(rel)) {
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::unexpected(kInvalid);
    }
  }
  // A link in root itself is followed here; the ban on links covers only the components of rel
  // below it.
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected("Node runtime file unavailable");
  UniqueFd fd(openat2_beneath(root_fd.get(), std::string(rel), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected("Node runtime does not follow links");
    if (errno == EXDEV) return std::unexpected("Node runtime path outside project");
    return std::unexpected("Node runtime file unavailable");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("Node runtime file unavailable");
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing.
  if (S_ISLNK(st.st_mode)) return std::unexpected("Node runtime does not follow links");
  // A folder or device can be opened with O_PATH too, so the type is tested here; it shares the
  // "outside project" text.
  if (!S_ISREG(st.st_mode)) return std::unexpected("Node runtime path outside project");
  return root + "/" + std::string(rel);
}

std::expected<std::string, std::string> dependency_tool_path(const std::string& root, std::string_view rel) {
  constexpr std::string_view kPrefix = "node_modules/";
  if (!rel.starts_with(kPrefix) || rel.find('\0') != std::string_view::npos) {
    return std::unexpected("Dependency tool path invalid");
  }
  // A ".." is refused as text, before realpath could fold it away. Unlike check_runtime_path, a
  // "." component is let through.
  for (auto part : split_components(rel)) {
    if (part.empty() || part == "..") return std::unexpected("Dependency tool path invalid");
  }
  const std::string modules = root + "/node_modules";
  struct stat st {};
  // lstat looks at node_modules itself. Were it a link, both realpath calls below would follow it
  // to the same outside folder and the inside test would pass.
  if (::lstat(modules.c_str(), &st) != 0) return std::unexpected("Dependencies unavailable");
  if (S_ISLNK(st.st_mode)) return std::unexpected("node_modules cannot be an external link");
  char resolved[PATH_MAX];
  if (::realpath((root + "/" + std::string(rel)).c_str(), resolved) == nullptr) {
    return std::unexpected("Dependency tool unavailable");
  }
  char modules_real[PATH_MAX];
  if (::realpath(modules.c_str(), modules_real) == nullptr)
    return std::unexpected("Dependency tool unavailable");
  // Both sides are real paths, so a link from node_modules/vite into node_modules/.pnpm passes
  // while one to another folder fails. The caller receives the resolved target, not the link.
  if (!inside(modules_real, resolved) || ::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("Dependency tool outside node_modules");
  }
  return std::string(resolved);
}

// Only the verdict is kept; the resolved paths are dropped. An empty list passes.
std::expected<void, std::string> check_operation_paths(const process::RunCommand& command) {
  for (const auto& path : command.required_paths) {
    auto checked = path.starts_with("node_modules/") ? dependency_tool_path(command.working_dir, path)
                                                     : check_runtime_path(command.working_dir, path);
    if (!checked) return std::unexpected(checked.error());
  }
  return {};
}

namespace {

// An empty result means that the path did not resolve. Given a null buffer, realpath allocates one
// with malloc, hence the free.
std::string canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Expects canonical paths without a trailing slash. For folder "/srv/app" and path "/srv/app2/x"
// the character at index 8 is "2", not "/", so the path is outside. "/" needs its own case because
// it already ends in the separator.
bool inside_text(std::string_view folder, std::string_view path) {
  if (folder == "/") return true;
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// "/usr/bin/node" gives "/usr/bin" and "/node" gives "/"; a text without a slash gives an empty
// folder, which resolve_package_manager reports as an error.
std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view path) {
  std::string text = core::is_valid_utf8(path) ? std::string(path) : core::utf8_decode_lossy(path);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tested first, as it also starts with the shorter one:
  // "\\?\UNC\srv\share" would otherwise become "UNC\srv\share" instead of "\\srv\share".
  if (std::string_view(text).starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (std::string_view(text).starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

bool is_project_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  for (auto part : split_components(path)) {
    // Components are compared whole, so "a/.git/config" is refused while ".gitignore" is accepted.
    if (part == ".." || part == ".git" || part == ".env" || part == ".aws" || part == ".codex") return false;
  }
  return true;
}

std::expected<std::string, std::string> node_tool_path(const ProjectSpace& project, std::string_view tool) {
  std::string_view script;
  if (tool == "tsc") {
    script = "node_modules/typescript/bin/tsc";
  } else if (tool == "vite") {
    script = "node_modules/vite/bin/vite.js";
  } else if (tool == "vitest") {
    script = "node_modules/vitest/vitest.mjs";
  } else {
    return std::unexpected("Unsupported Node tool");
  }
  return dependency_tool_path(project.root, script);
}

std::expected<std::string, std::string> resolve_package_manager(const ProjectSpace& project,
                                                                std::string_view manager) {
  auto node = find_tool_in_cargo_or_path(captured_root_of(project), "node");
  if (!node) return std::unexpected(std::move(node).error());
  // Node.js as installed: <prefix>/bin/node, with global packages in <prefix>/lib/node_modules.
  const std::string real_node = canonical_path(*node);
  // The folder is taken from the real binary, because a "node" found through a link may sit far
  // from its own prefix.
  const std::string node_folder = parent_folder(real_node.empty() ? *node : real_node);
  if (node_folder.empty()) return std::unexpected("Node directory unavailable");
  std::string_view script;
  if (manager == "npm") {
    script = "node_modules/npm/bin/npm-cli.js";
  } else if (manager == "pnpm") {
    script = "node_modules/pnpm/bin/pnpm.cjs";
  } else if (manager == "yarn") {
    script = "node_modules/yarn/bin/yarn.js";
  } else {
    return std::unexpected("Unsupported package manager");
  }
  // Order decides, since the first usable script wins. For /usr/local/bin/node the search starts
  // in /usr/local/bin and then /usr/local/lib, before the PATH entries.
  std::vector<std::string> folders{node_folder, node_folder + "/../lib"};
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    const std::string text(path);
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = text.find(':', start);
      const std::string entry = text.substr(start, colon == std::string::npos ? colon : colon - start);
      // An entry such as "/opt/n/bin" adds "/opt/n/lib" in effect. Empty entries are skipped, as
      // they would otherwise yield "/../lib".
      if (!entry.empty()) folders.push_back(entry + "/../lib");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // The candidates below are canonical, so the project root must be as well for the text
  // comparison to recognise one inside it.
  std::string root = canonical_path(captured_root_of(project));
  if (root.empty()) root = captured_root_of(project);
  for (const auto& folder : folders) {
    const std::string found = canonical_path(folder + "/" + std::string(script));
    // A candidate that is absent or lies in the project does not end the search; the next folder
    // is tried.
    if (found.empty() || inside_text(root, found)) continue;
    struct stat st {};
    if (::stat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return found;
  }
  return std::unexpected("ไม่พบ CLI " + std::string(manager) + " ที่ติดตั้งคู่กับ Node.js หรือ global npm prefix");
}

std::expected<process::RunCommand, std::string> prepare_node_operation(
    const ProjectSpace& project, process::Action action, std::vector<std::string> arguments,
    std::vector<std::string> required_paths) {
  auto manifest = preview_file(project, project.id, "package.json");
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto node = find_tool_in_cargo_or_path(captured_root_of(project), "node");
  if (!node) return std::unexpected(std::move(node).error());
  // The manifest is read a second time against the hash from the preview, and this checked reading
  // becomes the command's guard.
  auto verified = read_manifest_checked(project.project_root(), "package.json", manifest->content_hash);
  if (!verified) return std::unexpected(std::move(verified).error());
  process::RunCommand command;
  command.manifest_guard.manifest = std::move(*verified);
  command.arguments = std::move(arguments);
  command.program = std::move(*node);
  command.project_id = project.id;
  command.working_dir = project.root;
  // The list is stored without being checked; check_operation_paths is the function that tests it.
  command.required_paths = std::move(required_paths);
  command.check_runtime_files = false;
  command.action = action;
  return command;
}

}  // namespace kovra::runtime
