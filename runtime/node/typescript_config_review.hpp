// The tsconfig graph review: a read-only walk over the TypeScript configuration files reachable from
// a project's tsconfig.json through "extends" and "references", recorded as evidence for the service.
// Unlike reading a configuration for use, the walk never fails: every configuration that closes a
// cycle, cannot be read, does not parse or is linked in a way only a module resolver could follow
// becomes an issue, and the walk goes on with the remaining links.
//
// The configuration review builds on that walk: the record the service reads before it proposes a
// repair to a project's type configuration, with the installed type entry of every declared type
// library and the literal build settings of the project's Vite configuration.
#pragma once
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// Walks the configuration at `path` (project-relative, "/" separators) and appends to the "files",
// "configs", "declared_types" and "issues" arrays of the review record. A configuration's entry in
// "configs" keeps its "types" list distinct and bounded ("types_limited" true when cut); every string
// of the list as written, a repeated one too, is one entry of "declared_types", which stop at
// kDeclaredTypesCap ("declared_types_limited" true). `ancestors` holds the
// configurations on the current chain of links and `seen` every configuration entered; a review
// starts both empty and shares them with every recursive step. Only files of the project are read,
// through the checked preview, and parsed as tsconfig reading parses them (`read_jsonc`), so both
// agree on what a configuration is.
// At most this many type libraries of a "compilerOptions.types" list are kept, as for the dependency
// lists of the Node facts: a configuration cannot make the facts or the installed-entry checks grow
// without bound.
inline constexpr std::size_t kDeclaredTypesCap = 128;

// The distinct strings of a "types" list in their first order, at most kDeclaredTypesCap of them;
// `limited` becomes true when any string was left out. Other elements are skipped.
core::Json bounded_types(const core::Json& types, bool& limited);

// The configuration's "compilerOptions.types", when it is an array, replaced by bounded_types;
// true when the list was cut.
bool bound_compiler_types(core::Json& config);

void review_tsconfig_graph(const ProjectSpace& project, const std::string& path,
                           std::set<std::string>& ancestors, std::set<std::string>& seen, core::Json& record);

// The configuration review record of the project (the open project, or a Node sub-project folder
// opened as a project of its own): "authority", "boundary", "build_contract", "configs",
// "declared_types", "files", "installed_type_entries", "issues", "provider_attempts". Only reads.
// Fails only with the scan's message, or the preview's message when "package.json" cannot be read;
// every other problem becomes an issue in the record.
std::expected<core::Json, std::string> review_typescript_configuration(const ProjectSpace& project);

}  // namespace kovra::runtime
