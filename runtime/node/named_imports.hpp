// The direct named imports of one TypeScript file, and the resolution of a relative module
// specifier to exactly one known project path. Neither touches the file system: the text and the
// known paths come from the caller.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/node/review_source.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kImportStatementsRead = 32;
inline constexpr std::size_t kNamedImportsKept = 64;
inline constexpr std::size_t kModuleSpecifierMaxBytes = 240;

struct NamedImport {
  std::string module;    // as written between the quotes
  std::string imported;  // the name the other module exports
  std::string local;     // the alias, else the imported name
  bool operator==(const NamedImport&) const = default;
};

// The records of the first 32 import statements, statement by statement, the specifiers of one
// statement last to first; the first 64. Empty when the file does not parse (".tsx" with the TSX
// grammar).
std::vector<NamedImport> collect_named_imports(const ReviewSourceFile& file);

// "./" or "../" specifiers only, never leaving the project; a name without an extension tries
// ".ts", ".tsx", "/index.ts", "/index.tsx". Exactly one known candidate is the result.
std::optional<std::string> resolve_relative_import(std::string_view importer, std::string_view specifier,
                                                   const std::vector<std::string>& known_paths);

// A path the TypeScript reviews read: ".ts" (3+ bytes) or ".tsx" (4+ bytes).
bool is_typescript_path(std::string_view path);
bool is_tsx_path(std::string_view path);

}  // namespace kovra::runtime
