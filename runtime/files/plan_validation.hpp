// The checks a list of files must pass before the project writer touches anything, and the path rule
// that decides which relative paths a Project Space may hold at all. Pure functions: they read no
// file and keep no state, so every caller (writer, plan store, health copy, raw import, editor save,
// checked reads) refuses the same paths with the same rule, as early as possible.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovra::runtime {

// One file of a write. `relative_path` uses "/" between components. Without
// `original_content_hash` the file is to be created; with it, it replaces an existing file whose
// bytes must still hash to that value. Hashes are content-hash labels ("sha256:" + 64 hex).
struct PlanFile {
  std::string relative_path;
  std::string content;
  std::string content_hash;
  std::optional<std::string> original_content_hash;
};

// The error of the writer and of the checks in front of it. A new error says that the project is
// as it was (rolled_back) and needs no attention; only the writer's rollback changes the flags.
// Exactly one of the two flags is true.
struct WriteError {
  std::string message;
  bool rolled_back = true;
  bool recovery_required = false;

  static WriteError create(std::string message) { return WriteError{std::move(message), true, false}; }
};

// Most bytes a plan may carry: its paths and contents added up.
inline constexpr std::size_t kPlanByteLimit = 1'500'000;

// True when `path` may name a file of a Project Space plan: 1 to 512 bytes of UTF-8, no Windows-
// reserved character or control character, no empty, ".", "..", hidden (except a final
// ".gitignore"), trailing-dot or trailing-space component, no generated-folder name (dist, build,
// target, vendor, node_modules, any case, any depth), no reserved device name, not "build.rs" in the
// root, and one of the accepted source file kinds. The Windows rules are kept so plans stay portable.
bool is_safe_project_path(std::string_view path);

// The rules above, one each, in the order they are applied.
enum class PathRule {
  kLength,           // 1 to 512 bytes
  kCharacters,       // UTF-8 without a reserved, control or invisible character
  kComponent,        // no empty, "." or ".." component
  kHidden,           // no hidden component but a final ".gitignore"
  kTrailing,         // no component ending in a dot or a space
  kGeneratedFolder,  // dist, build, target, vendor, node_modules
  kDeviceName,       // con, prn, aux, nul, com1-9, lpt1-9
  kBuildScript,      // build.rs in the root
  kFileKind,         // one of the accepted file kinds
};

// The first rule that refuses `path`; none exactly when is_safe_project_path holds.
std::optional<PathRule> path_refused_by(std::string_view path);

// What follows a refusal's own words when a file of a plan breaks the path rule, so that the user
// learns which file, and why: " · " and the path in quotes (its invisible and control characters
// written as a backslash, "u" and the hexadecimal code point in braces), " · " and what the rule asks; for
// the file kind rule, the kinds a plan may write.
std::string path_refusal_detail(std::string_view path, PathRule rule);

// Whether the text holds a character that changes how a name is shown without being seen itself: a
// bidirectional control or a zero-width or otherwise invisible code point (a variation selector, a
// zero-width joiner, a soft hyphen). A diff naming such a path would not show the name written, so
// the path rule refuses it. Text that is not UTF-8 counts as holding one.
bool has_invisible_character(std::string_view text);

// The name a path has on a file system that folds case or normalises Unicode: the path in NFKC with
// case folding, so "K", "k" and the Kelvin sign, "a" and the full-width "ａ", or a composed and a
// decomposed "é" give one key. Paths with one key would land on one file there and look alike in a
// diff everywhere: every check of a plan's names (duplicates, a file that is another's folder)
// compares these keys, so no check passes a plan that a later one refuses.
std::string folded_path_key(std::string_view path);

// True when the path is safe and its last component is exactly "__init__.py".
bool is_python_init_file(std::string_view path);

// Checks a plan's files in order and stops at the first failure. In import mode every file is new
// and may be empty; in apply mode only a create plan's Python package marker may be empty.
std::expected<void, WriteError> check_apply_plan_limits(std::span<const PlanFile> files, bool import_mode);

// The checks of an apply plan (apply mode).
std::expected<void, WriteError> validate_apply_plan(std::span<const PlanFile> files);

// The checks of a raw draft import: only new files, then the import-mode checks.
std::expected<void, WriteError> validate_import_plan(std::span<const PlanFile> files);

}  // namespace kovra::runtime
