#include "runtime/node/typescript_runtime.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/process/tree.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/runtime_web.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_config_review.hpp"
#include "runtime/scan/entry_stamps.hpp"
#include "runtime/scan/project_scan.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {

using core::UniqueFd;

namespace {

// Beneath the folder, through no link and into no other mount (a network, FUSE or bind mount inside
// the project is refused like a link; the kernel answers EXDEV).
int openat2_beneath(int dirfd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<std::string, std::string> check_runtime_path(const std::string& root, std::string_view rel) {
  const std::string kInvalid = "Node runtime path invalid";
  if (rel.empty() || rel.find('\\') != std::string_view::npos) return std::unexpected(kInvalid);
  for (auto part : split_project_path(rel)) {
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::unexpected(kInvalid);
    }
  }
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
  if (!S_ISREG(st.st_mode)) return std::unexpected("Node runtime path outside project");
  return root + "/" + std::string(rel);
}

std::expected<std::string, std::string> dependency_tool_path(const std::string& root, std::string_view rel) {
  constexpr std::string_view kPrefix = "node_modules/";
  if (!rel.starts_with(kPrefix) || rel.find('\0') != std::string_view::npos) {
    return std::unexpected("Dependency tool path invalid");
  }
  for (auto part : split_project_path(rel)) {
    if (part.empty() || part == "..") return std::unexpected("Dependency tool path invalid");
  }
  const std::string modules = root + "/node_modules";
  struct stat st {};
  if (::lstat(modules.c_str(), &st) != 0) return std::unexpected("Dependencies unavailable");
  if (S_ISLNK(st.st_mode)) return std::unexpected("node_modules cannot be an external link");
  char resolved[PATH_MAX];
  if (::realpath((root + "/" + std::string(rel)).c_str(), resolved) == nullptr) {
    return std::unexpected("Dependency tool unavailable");
  }
  char modules_real[PATH_MAX];
  if (::realpath(modules.c_str(), modules_real) == nullptr)
    return std::unexpected("Dependency tool unavailable");
  if (!path_within(modules_real, resolved) || ::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("Dependency tool outside node_modules");
  }
  // Links inside node_modules are followed, mounts are not: every folder from the project root down
  // to the script lies on the root's device.
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0) return std::unexpected("Dependency tool unavailable");
  for (std::filesystem::path at = resolved; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    struct stat step {};
    if (::stat(at.c_str(), &step) != 0) return std::unexpected("Dependency tool unavailable");
    if (step.st_dev != root_st.st_dev) return std::unexpected("Dependency tool outside node_modules");
    if (at == std::filesystem::path(modules_real)) break;
  }
  return std::string(resolved);
}

std::expected<void, std::string> check_operation_paths(const process::RunCommand& command) {
  for (const auto& path : command.required_paths) {
    auto checked = path.starts_with("node_modules/") ? dependency_tool_path(command.working_dir, path)
                                                     : check_runtime_path(command.working_dir, path);
    if (!checked) return std::unexpected(checked.error());
  }
  return {};
}

std::string strip_verbatim_prefix(std::string_view path) {
  std::string text = core::is_valid_utf8(path) ? std::string(path) : core::utf8_decode_lossy(path);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (std::string_view(text).starts_with(kUnc)) return "\\\\" + text.substr(kUnc.size());
  if (std::string_view(text).starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

bool is_project_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  for (auto part : split_project_path(path)) {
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

std::expected<process::RunCommand, std::string> prepare_node_operation(
    const ProjectSpace& project, process::Action action, std::vector<std::string> arguments,
    std::vector<std::string> required_paths) {
  auto manifest = preview_file(project, project.id, "package.json");
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto node = find_tool(captured_root_of(project), "node");
  if (!node) return std::unexpected(std::move(node).error());
  auto verified = read_manifest_checked(project.project_root(), "package.json", manifest->content_hash);
  if (!verified) return std::unexpected(std::move(verified).error());
  process::RunCommand command;
  command.manifest_guard.manifest = std::move(*verified);
  command.arguments = std::move(arguments);
  command.program = std::move(node->path);
  command.program_name = std::move(node->name);
  command.tool_root = captured_root_of(project);
  command.project_id = project.id;
  command.working_dir = project.root;
  command.required_paths = std::move(required_paths);
  command.check_runtime_files = false;
  command.action = action;
  return command;
}

// ---- Captured tool run ----

std::vector<std::string> captured_tool_environment() {
  // Nothing else of the application's environment reaches a probed tool: NODE_OPTIONS, proxies and
  // the like could change what it prints or make it load project code.
  constexpr std::string_view kCopied[] = {"PATH",   "TMPDIR",   "HOME",       "LANG",
                                          "LC_ALL", "LC_CTYPE", "CARGO_HOME", "RUSTUP_HOME"};
  std::vector<std::string> environment;
  for (std::string_view name : kCopied) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str()); value != nullptr)
      environment.push_back(key + "=" + value);
  }
  environment.emplace_back("RUSTUP_AUTO_INSTALL=0");
  return environment;
}

std::optional<std::string> run_tool_captured(std::string_view program, std::span<const std::string> arguments,
                                             std::string_view name) {
  const std::string path(program);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);

  platform::process::Pipe output;
  if (platform::process::make_pipe(output) != 0) return std::nullopt;
  // A desktop application has no console input to hand on, and a tool waiting for input must not
  // read the application's own standard input.
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_input || !null_output) return std::nullopt;

  platform::process::SpawnRequest request;
  request.program = path;
  request.name = std::string(name);
  request.arguments.assign(arguments.begin(), arguments.end());
  request.working_dir = folder;
  request.environment = captured_tool_environment();
  request.stdin_fd = null_input.get();
  request.stdout_fd = output.write.get();
  request.stderr_fd = null_output.get();
  auto tree = platform::process::spawn_tree(request);
  // Only the child may hold the write end, so the read below ends once the tool's processes are gone.
  output.write.reset();
  if (!tree) return std::nullopt;

  // The output is read only after the tool has ended: a tool that fills the pipe first blocks
  // until the deadline and gives nothing, which is fine for a version probe.
  const auto state = (*tree)->wait_child(kCapturedToolDeadline);
  // Whatever the tool left running (or the tool itself, past the deadline) is killed and reaped.
  (*tree)->terminate();
  if (state.kind != platform::process::ChildState::Exited || state.exit_code != 0) return std::nullopt;

  // Every writer has ended, yet a process that left the group could still hold the pipe: never wait
  // for more than is already there.
  const int flags = ::fcntl(output.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(output.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;
  std::string text;
  char buffer[kCapturedToolOutputCap];
  while (text.size() < kCapturedToolOutputCap) {
    const ssize_t got = ::read(output.read.get(), buffer, kCapturedToolOutputCap - text.size());
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno == EAGAIN) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return std::string(trim_white_space(text));
}

// ---- Dependency receipt ----

namespace {

constexpr std::string_view kReceiptName = ".kovra-dependencies.json";

}  // namespace

std::expected<std::string, std::string> compute_dependency_hash(const ProjectSpace& project) {
  std::string document = "[";
  for (std::string_view name : kDependencyInputs) {
    struct stat st {};
    if (::stat((project.root + "/" + std::string(name)).c_str(), &st) != 0) continue;
    auto preview = preview_file(project, project.id, name);
    if (!preview) return std::unexpected(std::move(preview).error());
    if (document.size() > 1) document += ',';
    document += '[';
    core::append_json_string(document, name);
    document += ',';
    core::append_json_string(document, preview->content_hash);
    document += ']';
  }
  document += ']';
  return core::sha256_label(document);
}

std::expected<void, std::string> write_dependency_receipt(const ProjectSpace& project) {
  // Everything happens relative to descriptors of the folders that were checked, so a folder
  // swapped for a link after its check is never written through.
  UniqueFd root(::open(project.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!root || ::fstatat(root.get(), "node_modules", &st, 0) != 0) {
    // Private like every record the application keeps; the package manager fills it later anyway.
    if (!root || ::mkdirat(root.get(), "node_modules", 0700) != 0) {
      return std::unexpected("Cannot create dependency receipt directory");
    }
  }
  if (::fstatat(root.get(), "node_modules", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected("Dependency directory unavailable");
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected("Dependency directory cannot be a link");
  // Not a folder (a file named node_modules): nothing can be found inside it, and the write fails.
  UniqueFd modules(::openat(root.get(), "node_modules", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

  const std::string receipt(kReceiptName);
  if (modules) {
    if (::fstatat(modules.get(), receipt.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected("Receipt unavailable");
    } else if (S_ISLNK(st.st_mode)) {
      return std::unexpected("Dependency receipt cannot be a link");
    }
  }

  auto hash = compute_dependency_hash(project);
  if (!hash) return std::unexpected(std::move(hash).error());

  // A new file renamed over the receipt: a crash never leaves half a receipt, and a receipt that is
  // a hard link to some other file is replaced rather than written through.
  const std::string kFailed = "Cannot record completed dependency installation";
  if (!modules) return std::unexpected(kFailed);
  const std::string temporary = receipt + "." + core::to_hex(core::random_bytes(8)) + ".tmp";
  UniqueFd file(
      ::openat(modules.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(kFailed);
  std::size_t written = 0;
  while (written < hash->size()) {
    const ssize_t n = ::write(file.get(), hash->data() + written, hash->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool stored = written == hash->size() && ::fsync(file.get()) == 0 && ::close(file.release()) == 0 &&
                      ::renameat(modules.get(), temporary.c_str(), modules.get(), receipt.c_str()) == 0;
  if (!stored) {
    ::unlinkat(modules.get(), temporary.c_str(), 0);
    return std::unexpected(kFailed);
  }
  ::fsync(modules.get());
  return {};
}

// ---- tsconfig reading ----

namespace {

bool is_in_project_string(const core::Json& value) {
  return value.is_string() && is_project_relative_path(value.get_ref<const std::string&>());
}

bool is_in_project_string_array(const core::Json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!is_in_project_string(element)) return false;
  }
  return true;
}

// The value of a present key of an object, or null.
using core::member;

std::expected<void, std::string> check_tsconfig_paths(const core::Json& value) {
  for (std::string_view key : {"include", "exclude", "files"}) {
    const core::Json* patterns = member(value, key);
    if (patterns != nullptr && !is_in_project_string_array(*patterns)) {
      return std::unexpected("tsconfig patterns outside project");
    }
  }
  const core::Json* options = member(value, "compilerOptions");
  if (options == nullptr || !options->is_object()) return {};
  for (std::string_view key : {"outDir", "rootDir", "baseUrl", "tsBuildInfoFile"}) {
    const core::Json* path = member(*options, key);
    if (path != nullptr && !is_in_project_string(*path))
      return std::unexpected("tsconfig path outside project");
  }
  for (std::string_view key : {"typeRoots", "rootDirs"}) {
    const core::Json* paths = member(*options, key);
    if (paths != nullptr && !is_in_project_string_array(*paths)) {
      return std::unexpected("tsconfig path array outside project");
    }
  }
  if (const core::Json* aliases = member(*options, "paths"); aliases != nullptr) {
    if (!aliases->is_object()) return std::unexpected("tsconfig aliases outside project");
    for (const auto& [alias, targets] : aliases->items()) {
      if (!is_in_project_string_array(targets)) return std::unexpected("tsconfig aliases outside project");
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> resolve_tsconfig_link(std::string_view holder,
                                                              std::string_view link) {
  if (link.starts_with("./")) link.remove_prefix(2);
  if (!is_project_relative_path(link)) return std::unexpected("tsconfig path outside project");
  const std::size_t slash = holder.rfind('/');
  if (slash == std::string_view::npos) return std::string(link);
  return std::string(holder.substr(0, slash + 1)) + std::string(link);
}

namespace {

// read_tsconfig without the copy of its result: the value stays in the cache and is only looked at,
// so a file that names one large configuration many times costs one read, not one copy per name.
std::expected<const core::Json*, std::string> read_tsconfig_cached(const ProjectSpace& project,
                                                                   std::string_view path,
                                                                   TsconfigInProgress& in_progress,
                                                                   TsconfigCache& cache) {
  if (!is_project_relative_path(path) || !path.ends_with(".json")) {
    return std::unexpected("tsconfig must name an in-project JSON file");
  }
  if (in_progress.contains(path)) return std::unexpected("tsconfig cycle");
  if (auto cached = cache.find(path); cached != cache.end()) return &cached->second;
  if (in_progress.size() + cache.size() > kTsconfigMaxFiles - 1) {
    return std::unexpected("Too many tsconfig references");
  }
  in_progress.emplace(path);

  auto file = preview_file(project, project.id, path);
  if (!file) return std::unexpected(std::move(file).error());
  core::Json value = KOVRA_TRY(read_jsonc(file->content));

  if (const core::Json* extends = member(value, "extends"); extends != nullptr) {
    // The array form of "extends" (several parents) is not followed.
    if (!extends->is_string()) return std::unexpected("Unsupported tsconfig extends");
    const std::string parent_path =
        KOVRA_TRY(resolve_tsconfig_link(path, extends->get_ref<const std::string&>()));
    const core::Json* parent = KOVRA_TRY(read_tsconfig_cached(project, parent_path, in_progress, cache));
    core::Json merged = core::Json::object();
    if (const core::Json* inherited = member(*parent, "compilerOptions");
        inherited != nullptr && inherited->is_object()) {
      merged = *inherited;
    }
    if (const core::Json* own = member(value, "compilerOptions"); own != nullptr && own->is_object()) {
      for (const auto& [key, option] : own->items()) merged[key] = option;
    }
    value["compilerOptions"] = std::move(merged);
  }

  if (const core::Json* references = member(value, "references"); references != nullptr) {
    if (!references->is_array()) return std::unexpected("Invalid tsconfig references");
    // A name listed again is checked once: a file of many repeats costs no more than its distinct names.
    std::set<std::string, std::less<>> checked;
    for (const auto& reference : *references) {
      const core::Json* link = member(reference, "path");
      if (link == nullptr || !link->is_string()) return std::unexpected("Invalid tsconfig reference");
      std::string referenced = KOVRA_TRY(resolve_tsconfig_link(path, link->get_ref<const std::string&>()));
      if (checked.contains(referenced)) continue;
      // Read only to check it: nothing of a referenced configuration enters this one.
      KOVRA_TRY_VOID(read_tsconfig_cached(project, referenced, in_progress, cache));
      checked.insert(std::move(referenced));
    }
  }

  KOVRA_TRY_VOID(check_tsconfig_paths(value));

  in_progress.erase(in_progress.find(path));
  const auto stored = cache.insert_or_assign(std::string(path), std::move(value)).first;
  return &stored->second;
}

}  // namespace

std::expected<core::Json, std::string> read_tsconfig(const ProjectSpace& project, std::string_view path,
                                                     TsconfigInProgress& in_progress, TsconfigCache& cache) {
  const core::Json* value = KOVRA_TRY(read_tsconfig_cached(project, path, in_progress, cache));
  return *value;
}

// ---- The facts of a Node project ----

using core::Json;

namespace {

constexpr std::string_view kLockfiles[] = {"package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml",
                                           "yarn.lock"};
constexpr std::string_view kYarnSpecialFiles[] = {".yarnrc.yml", ".pnp.cjs"};
constexpr std::string_view kPackageMembers[] = {
    "engines",      "packageManager",  "workspaces",          "imports",
    "dependencies", "devDependencies", "optionalDependencies"};
constexpr std::string_view kFactScripts[] = {"build", "test", "dev", "start"};
constexpr std::string_view kDependencySections[] = {"dependencies", "devDependencies",
                                                    "optionalDependencies"};
constexpr std::size_t kReceiptBytes = 71;
constexpr std::size_t kLockDataMaxBytes = 1'000'000;
constexpr std::size_t kLockedNamesPerSection = 128;
constexpr std::size_t kLockedVersionMaxBytes = 96;

std::optional<Json> parse_manifest_json(std::string_view text) {
  core::ParseOptions options;
  options.refuse_bom = true;
  options.max_depth = 127;
  options.refuse_duplicates = false;  // a later member wins, as ordinary JSON readers do
  auto parsed = core::parse_json(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Existence as a program would see it: a link to an existing file counts.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The last write of an entry itself, in nanoseconds since 1970; nothing for a missing entry, a link,
// a time before 1970 or one that does not fit 64 bits.
Json modified_ns(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return nullptr;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0) return nullptr;
  constexpr std::uint64_t kBillion = 1'000'000'000;
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  if (seconds > (UINT64_MAX - nanos) / kBillion) return nullptr;
  return Json(seconds * kBillion + nanos);
}

// At most `cap` bytes of a file that passes the runtime path check, opened again beneath the root
// without links so that a swap after the check cannot redirect the read; nothing on any failure.
std::optional<std::string> read_checked_runtime_file(const std::string& root, std::string_view rel,
                                                     std::size_t cap) {
  if (!check_runtime_path(root, rel)) return std::nullopt;
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::nullopt;
  UniqueFd fd(
      openat2_beneath(root_fd.get(), std::string(rel), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < cap) {
    const std::size_t want = std::min(sizeof buffer, cap - bytes.size());
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The receipt exactly as written after an installation: "sha256:" and 64 hexadecimal digits, no
// line break. Anything else recorded there says nothing reliable about the installation.
Json read_dependency_receipt(const std::string& root) {
  auto text = read_checked_runtime_file(root, kDependencyReceiptPath, kReceiptBytes + 1);
  if (!text || text->size() != kReceiptBytes || !text->starts_with("sha256:")) return nullptr;
  if (!std::all_of(text->begin() + 7, text->end(), is_hex_digit)) return nullptr;
  return Json(*text);
}

// The parsed npm lockfile (the shrinkwrap wins, as npm itself prefers it), or nothing.
std::optional<Json> read_lock_data(const std::string& root, const std::vector<std::string>& locks) {
  auto listed = [&](std::string_view name) {
    return std::find(locks.begin(), locks.end(), name) != locks.end();
  };
  std::string_view chosen;
  if (listed("npm-shrinkwrap.json")) {
    chosen = "npm-shrinkwrap.json";
  } else if (listed("package-lock.json")) {
    chosen = "package-lock.json";
  } else {
    return std::nullopt;
  }
  auto text = read_checked_runtime_file(root, chosen, kLockDataMaxBytes + 1);
  if (!text || text->size() > kLockDataMaxBytes) return std::nullopt;
  return parse_manifest_json(*text);
}

// The version the lockfile records for one dependency: its "packages" entry under
// "node_modules/<name>", or, only when that entry is absent or null, the older "dependencies" entry.
std::optional<std::string> locked_version(const Json& lock, const std::string& name) {
  const Json* entry = nullptr;
  if (const Json* packages = member(lock, "packages")) entry = member(*packages, "node_modules/" + name);
  if (entry == nullptr || entry->is_null()) {
    entry = nullptr;
    if (const Json* dependencies = member(lock, "dependencies")) entry = member(*dependencies, name);
  }
  if (entry == nullptr) return std::nullopt;
  const Json* version = member(*entry, "version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  const std::string& text = version->get_ref<const std::string&>();
  if (text.size() > kLockedVersionMaxBytes) return std::nullopt;
  return text;
}

Json locked_dependencies(const Json& manifest, const std::optional<Json>& lock) {
  Json locked = Json::object();
  if (!lock) return locked;
  for (std::string_view section : kDependencySections) {
    const Json* names = member(manifest, section);
    if (names == nullptr || !names->is_object()) continue;
    // The object is kept sorted by key, so its first names are the smallest by bytes.
    std::size_t taken = 0;
    for (const auto& item : names->items()) {
      if (taken++ == kLockedNamesPerSection) break;
      if (auto version = locked_version(*lock, item.key())) locked[item.key()] = Json{{"version", *version}};
    }
  }
  return locked;
}

Json package_facts(const Json& manifest) {
  Json package = {{"scripts", Json::object()}};
  if (!manifest.is_object()) return package;
  for (std::string_view name : kPackageMembers) {
    if (const Json* value = member(manifest, name)) package[std::string(name)] = *value;
  }
  if (const Json* scripts = member(manifest, "scripts"); scripts != nullptr && scripts->is_object()) {
    for (std::string_view name : kFactScripts) {
      if (const Json* script = member(*scripts, name)) package["scripts"][std::string(name)] = *script;
    }
  }
  return package;
}

bool parse_u32(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || part.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= UINT32_MAX;
}

}  // namespace

bool is_node_version_text(std::string_view text) {
  if (!text.starts_with('v')) return false;
  text.remove_prefix(1);
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = text.find('.');
    if ((part < 2) == (dot == std::string_view::npos)) return false;
    if (!parse_u32(text.substr(0, dot))) return false;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return true;
}

namespace {

// How long a version probe that gave no answer stands for the project's facts before the tool is
// asked again: long enough for every collection of one press, short enough that the next press asks.
constexpr std::chrono::seconds kUnansweredVersionKept{60};

// node's version as it answers `--version`, or null. The facts of one press are collected more than
// once, and a node that missed its deadline once on a busy machine would make two collections differ
// and stop the press: the answer is kept in the project's memory by the stamps of the program and the
// link it was found under, so node is asked once while neither changes; no answer stands only for
// the rest of the press.
Json node_version_fact(const ProjectSpace& project, const FoundTool& node) {
  EntryStamps stamps;
  stamps.text() = node.path + "\n" + node.name + "\n";
  bool believed = stamps.add(node.path);
  if (!node.name.empty()) believed = stamps.add(node.name, false) && believed;
  ScanCache* memory = believed ? project.scan_cache.get() : nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (memory != nullptr) {
    if (auto kept = memory->tool_versions.lock()) {
      const auto found = (*kept)->find(stamps.text());
      if (found != (*kept)->end() &&
          (found->second.answer || now - found->second.at < kUnansweredVersionKept))
        return found->second.answer ? Json(*found->second.answer) : Json(nullptr);
    }
  }
  const std::string argument = "--version";
  std::optional<std::string> answer =
      run_tool_captured(node.path, std::span<const std::string>(&argument, 1), node.name);
  if (answer && !is_node_version_text(*answer)) answer.reset();
  if (memory != nullptr) {
    if (auto kept = memory->tool_versions.lock()) {
      // A few programs at most: one per node the project's steps found since it opened.
      if ((*kept)->size() >= 8) (*kept)->clear();
      (**kept)[stamps.text()] = ScanCache::ToolVersion{answer, now};
    }
  }
  return answer ? Json(*answer) : Json(nullptr);
}

}  // namespace

std::expected<Json, std::string> collect_node_facts(const ProjectSpace& project) {
  auto snapshot = scan_project_space(project);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  const bool has_manifest =
      std::any_of(snapshot->entries.begin(), snapshot->entries.end(),
                  [](const SharedCatalogueEntry& entry) { return entry->path == "package.json"; });
  if (!has_manifest) return Json(nullptr);

  auto manifest_file = preview_file(project, project.id, "package.json");
  if (!manifest_file) return std::unexpected(std::move(manifest_file).error());
  const std::optional<Json> parsed = parse_manifest_json(manifest_file->content);
  const Json manifest = parsed ? *parsed : Json(nullptr);

  const std::string& root = project.root;
  auto at_root = [&](std::string_view rel) { return root + "/" + std::string(rel); };
  Json facts = Json::object();
  facts["package_parse_error"] = !parsed;
  facts["package"] = package_facts(manifest);

  std::vector<std::string> locks;
  for (std::string_view name : kLockfiles) {
    if (exists_following_links(at_root(name))) locks.emplace_back(name);
  }
  facts["locks"] = locks;

  Json manifest_times = Json::array({modified_ns(at_root("package.json"))});
  for (const std::string& name : locks) manifest_times.push_back(modified_ns(at_root(name)));
  facts["manifest_modified_ns"] = std::move(manifest_times);

  facts["dependency_receipt_present"] = exists_following_links(at_root(kDependencyReceiptPath));
  facts["dependency_receipt"] = read_dependency_receipt(root);

  TsconfigInProgress in_progress;
  TsconfigCache cache;
  auto tsconfig = read_tsconfig(project, "tsconfig.json", in_progress, cache);
  facts["config_path_integrity"] = tsconfig.has_value();
  // The "types" list goes to the service distinct and bounded, and the facts say when it was cut.
  facts["tsconfig_types_limited"] = tsconfig ? bound_compiler_types(*tsconfig) : false;
  facts["tsconfig"] = tsconfig ? std::move(*tsconfig) : Json(nullptr);

  facts["locked_dependencies"] = locked_dependencies(manifest, read_lock_data(root, locks));

  Json managers = Json::object();
  for (const char* name : {"npm", "pnpm", "yarn"})
    managers[name] = resolve_package_manager(project, name).has_value();
  facts["manager_tools"] = std::move(managers);

  Json yarn_files = Json::array();
  for (std::string_view name : kYarnSpecialFiles) {
    if (exists_following_links(at_root(name))) yarn_files.push_back(name);
  }
  facts["yarn_special_files"] = std::move(yarn_files);

  auto review = review_typescript_configuration(project);
  if (!review) return std::unexpected(std::move(review).error());
  facts["configuration_review"] = std::move(*review);

  auto web = find_runtime_web_probes(project);
  if (!web) return std::unexpected(std::move(web).error());
  facts["web"] = std::move(*web);

  const auto node = find_tool(captured_root_of(project), "node");
  facts["tools"] = Json{{"node", node.has_value()},
                        {"tsc", dependency_tool_path(root, "node_modules/typescript/bin/tsc").has_value()},
                        {"vite", dependency_tool_path(root, "node_modules/vite/bin/vite.js").has_value()},
                        {"vitest", dependency_tool_path(root, "node_modules/vitest/vitest.mjs").has_value()}};

  facts["node_version"] = node ? node_version_fact(project, *node) : Json(nullptr);

  auto dependency_hash = compute_dependency_hash(project);
  if (!dependency_hash) return std::unexpected(std::move(dependency_hash).error());
  facts["dependency_hash"] = std::move(*dependency_hash);

  facts["modules_modified_ns"] = modified_ns(at_root("node_modules"));
  facts["entry_exists"] = check_runtime_path(root, "index.html").has_value();
  facts["frontend_exists"] = check_runtime_path(root, "dist/index.html").has_value();
  return facts;
}

}  // namespace kovra::runtime
