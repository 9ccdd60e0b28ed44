// Installed type entries: whether the declarations that a failed TypeScript build refers to are
// really installed in the project's node_modules. One reference ("node", "pkg/sub", "@types/node")
// is checked against the installed packages by reading their own package.json and following the
// "exports" conditions, "types", "typings" and "index.d.ts" conventions just far enough to name the
// declaration file and say whether it is there. Nothing is installed, written or run, and the check
// never fails: every outcome is a status in the returned entry.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/node/reported_path.hpp"

namespace kovra::runtime {

// Limits of the check.
inline constexpr std::size_t kTypeReferenceMaxBytes = 160;
inline constexpr std::size_t kPackageNameMaxBytes = 100;
inline constexpr std::size_t kPackageMetadataMaxBytes = 100'000;
inline constexpr std::size_t kPackageMetadataMaxDepth = 128;
inline constexpr std::size_t kTypeConditionMaxDepth = 4;
inline constexpr std::size_t kExportKeysExamined = 32;
inline constexpr std::size_t kExportKeyMaxBytes = 120;
inline constexpr std::size_t kPackageVersionMaxBytes = 64;

// A type reference split into the package it names and the one subpath segment after it (empty
// when the reference names only the package).
struct TypeReference {
  std::string package;
  std::string subpath;
  bool operator==(const TypeReference&) const = default;
};

// "name" or "@scope/name", optionally followed by "/" and one subpath segment; nothing for any other
// text (too long, wildcards, drive or Windows separators, a subpath that starts with "." or holds "..").
std::optional<TypeReference> parse_type_reference(std::string_view text);

// 1 to 100 bytes of ASCII letters, digits, "-", ".", "/", "@", "_"; no ".."; segments non-empty and
// not starting with "."; "@scope/name" has exactly two segments, any other name none.
bool is_valid_package_name(std::string_view name);

// Whether node_modules/<package>/<path> (one leading "./" dropped) is an existing regular file inside
// root, reached without links.
bool type_file_present(const std::string& root, std::string_view package, std::string_view path);

// The "types" text of an export target, looking through "import", "require" and "default" in that
// order; nothing below depth 4 or for a value that is not an object.
std::optional<std::string> find_types_condition(const core::Json& value, std::size_t depth);

// The type entry of one reference for the Node project at root, considering only packages whose
// own name or whose reference's package name is among the declared dependency names. Keys:
// "reference", "status", and by status "package", "installed_version", "metadata_hash",
// "type_target", "export_keys", "api_verified".
core::Json check_type_entries(const std::string& root, std::string_view reference,
                              const std::set<std::string>& declared_names);

}  // namespace kovra::runtime
