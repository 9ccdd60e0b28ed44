// Which programs a Node operation may run and which project files a Node run may rely on. A Node
// operation never runs a program inside the project, except the scripts of the project's own
// "node_modules", and never follows a link out of the project.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/node/jsonc.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// The display form of a path: invalid UTF-8 replaced by U+FFFD, and a Windows verbatim prefix
// ("\\?\UNC\" becomes "\\", "\\?\" is dropped) removed should one ever reach us in a text.
std::string strip_verbatim_prefix(std::string_view path);

// A configuration path that stays in the project: non-empty, not absolute, no "\" or ":", and no
// component "..", ".git", ".env", ".aws" or ".codex". Nothing touches the disk.
bool is_project_relative_path(std::string_view path);

// The absolute path of an existing regular file inside root, reached without links.
// "Node runtime path invalid", "Node runtime file unavailable", "Node runtime does not follow links",
// "Node runtime path outside project".
std::expected<std::string, std::string> check_runtime_path(const std::string& root, std::string_view rel);

// A script under "node_modules/" (links inside node_modules are followed, as package managers make
// them, but the result must stay inside node_modules).
std::expected<std::string, std::string> dependency_tool_path(const std::string& root, std::string_view rel);

// Every required path of the command: node_modules paths as dependency tools, others with
// check_runtime_path; the first failure.
std::expected<void, std::string> check_operation_paths(const process::RunCommand& command);

// The script of "tsc", "vite" or "vitest" in the project's own node_modules; "Unsupported Node tool".
std::expected<std::string, std::string> node_tool_path(const ProjectSpace& project, std::string_view tool);

// The command-line script of "npm", "pnpm" or "yarn" beside the installed Node.js (its prefix's
// lib/node_modules) or under the prefix of a PATH entry; never one inside the opened project. pnpm's
// is the one its installed package names (package_managers.hpp), whichever release it is.
std::expected<std::string, std::string> resolve_package_manager(const ProjectSpace& project,
                                                                std::string_view manager);

// A command that runs Node.js in the project folder with the given arguments (a script, when there
// is one, already first), bound to exactly the "package.json" that was previewed.
std::expected<process::RunCommand, std::string> prepare_node_operation(
    const ProjectSpace& project, process::Action action, std::vector<std::string> arguments,
    std::vector<std::string> required_paths);

// ---- Asking an installed tool for a short answer (its version) ----

inline constexpr std::chrono::milliseconds kCapturedToolDeadline{2000};
inline constexpr std::size_t kCapturedToolOutputCap = 128;

// The whole environment of a captured tool run, built from the application's own environment at
// the moment of the call: PATH, TMPDIR, HOME, LANG, LC_ALL, LC_CTYPE, CARGO_HOME and RUSTUP_HOME
// when they are set (in that order, values as they are), then RUSTUP_AUTO_INSTALL=0 so that a
// rustup proxy never downloads a toolchain just to answer "--version".
std::vector<std::string> captured_tool_environment();

// Runs `program` (an absolute path the caller found with the tool lookup) once in the folder that
// holds it, with `arguments`, the environment above, standard input and error on /dev/null and
// standard output on a pipe, and waits at most two seconds. Returns the first 128 bytes of its
// standard output with Unicode white space trimmed off both ends, or nothing when the program
// cannot start, ends with a code other than 0, outlives the deadline or prints text that is not
// UTF-8 within those bytes. The tool, past the deadline, and anything it leaves running are killed
// before the call returns. Blocks the calling thread. A `name` (FoundTool::name) is its argv[0].
std::optional<std::string> run_tool_captured(std::string_view program, std::span<const std::string> arguments,
                                             std::string_view name = {});

// ---- The receipt of a completed dependency installation ----

// Relative to the Node project root.
inline constexpr std::string_view kDependencyReceiptPath = "node_modules/.kovra-dependencies.json";

// The manifest and lockfiles whose content the dependency hash covers, in this order.
inline constexpr std::string_view kDependencyInputs[] = {
    "package.json", "package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml", "yarn.lock",
};

// "sha256:" + hex SHA-256 of the compact JSON array [[name, content hash], ...] of every dependency
// input that exists (following links), read through the project preview (whose messages pass on).
std::expected<std::string, std::string> compute_dependency_hash(const ProjectSpace& project);

// Writes the dependency hash, 71 bytes with no framing, to the receipt inside "node_modules"
// (created when missing), never through a link. "Cannot create dependency receipt directory",
// "Dependency directory unavailable", "Dependency directory cannot be a link", "Receipt unavailable",
// "Dependency receipt cannot be a link", "Cannot record completed dependency installation", or the
// hash's message.
std::expected<void, std::string> write_dependency_receipt(const ProjectSpace& project);

// ---- Reading tsconfig files ----

// The configuration paths whose reading has started and not finished in one top-level read (to
// find cycles), and what each finished read returned. The caller makes both empty for one
// top-level read and drops them after it.
using TsconfigInProgress = std::set<std::string, std::less<>>;
using TsconfigCache = std::map<std::string, core::Json, std::less<>>;

// At most this many distinct configuration files are read by one top-level read.
inline constexpr std::size_t kTsconfigMaxFiles = 8;

// Reads one project-relative configuration through the project preview, with every configuration
// it extends or references, refusing every path that could leave the project. The result is the
// file's value with "compilerOptions" merged along the "extends" chain (the child's keys replace
// the parent's whole); nothing else is inherited, and references are only checked.
std::expected<core::Json, std::string> read_tsconfig(const ProjectSpace& project, std::string_view path,
                                                     TsconfigInProgress& in_progress, TsconfigCache& cache);

// The configuration path that an "extends" or reference link in the configuration at `holder`
// names: one leading "./" dropped, the rest in-project, placed beside the holder. Nothing is
// normalised. "tsconfig path outside project".
std::expected<std::string, std::string> resolve_tsconfig_link(std::string_view holder, std::string_view link);

// ---- The facts of a Node project ----

// "v" and three dot-separated unsigned 32-bit decimal numbers (digits, an optional leading "+").
bool is_node_version_text(std::string_view text);

// One JSON object describing the Node project whose folder is the record's root, with the keys
// "package", "locked_dependencies", "package_parse_error", "locks", "yarn_special_files",
// "tsconfig", "config_path_integrity", "configuration_review", "web", "tools", "manager_tools",
// "node_version", "dependency_hash", "dependency_receipt", "dependency_receipt_present",
// "modules_modified_ns", "manifest_modified_ns", "entry_exists" and "frontend_exists"; JSON null
// when the catalogue has no root "package.json". Fails only with the message of the scan, of the
// manifest's preview, of the configuration review, of the web probe search (kept as "web") or of
// the dependency hash; everything else is folded into the facts. Reads only; runs "node --version"
// once (at most two seconds). Blocks the calling thread.
std::expected<core::Json, std::string> collect_node_facts(const ProjectSpace& project);

}  // namespace kovra::runtime
