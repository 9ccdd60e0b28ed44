/*
 * Turns one type reference into a JSON entry saying which declaration file an installed package
 * offers and whether it is on disk. check_type_entries parses the reference, builds up to two
 * candidate packages and hands each declared one to examine_candidate, which reads its
 * package.json and picks a target from the export conditions, then the declared fields, then
 * conventional file names. The first candidate whose file is present wins; otherwise the first one
 * that could be examined is reported. Failures travel as empty optionals and become a status at
 * the end. No state is kept between calls, so each call reads the disk again.
 */
#include "runtime/node/typescript_repair.hpp"

#include <fcntl.h>

#include <vector>

#include "core/hash.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/syscalls.hpp"
#include "runtime/node/typescript_runtime.hpp"

namespace kovra::runtime {

namespace fs = platform::fs;
using core::Json;

namespace {

// Keeps empty pieces, so "a//b" gives "a", "", "b" and an empty text gives one empty piece; the
// callers' segment counts rely on this. The views point into text, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A character and length filter, not a version parser: "1.2.3-beta+5" passes, "^1.2" does not, and
// an empty text passes.
bool is_version_text(std::string_view text) {
  if (text.size() > kPackageVersionMaxBytes) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_listable_export_key(std::string_view key) {
  if (key.size() > kExportKeyMaxBytes) return false;
  for (char c : key) {
    if (!is_ascii_alnum(c) && c != '.' && c != '/' && c != '_' && c != '-' && c != '*') return false;
  }
  return true;
}

// A member of an object that is a string; anything else (absent, another type, not an object at all)
// counts as absent, as package metadata of the wrong shape must never stop the check.
const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer refers to the string inside object, so it is valid only while that object lives
  // unchanged.
  return it->get_ptr<const std::string*>();
}

// Returns a copy. A missing member and an explicit null look the same to callers, so "exports":
// null counts as having no export map.
Json member_or_null(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

// The package's own metadata, opened below root by handle with no link followed at any component,
// so that the file read is the one just checked even if node_modules changes in between.
std::optional<std::string> read_package_metadata(const std::string& root, const std::string& rel) {
  fs::Syscalls& sys = fs::real_syscalls();
  fs::UniqueFd root_fd(sys.open_at(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0));
  if (!root_fd) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO; the type is checked
  // afterwards on the handle itself.
  fs::UniqueFd file(sys.open_at(root_fd.get(), rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0,
                                fs::kResolveStrict));
  if (!file) return std::nullopt;
  auto info = fs::describe(sys, file.get());
  if (!info || !info->is_regular()) return std::nullopt;
  // Asking for one byte beyond the limit separates a file of exactly 100000 bytes, which is
  // accepted, from a longer one, which would otherwise be parsed as cut-off text.
  auto bytes = fs::read_bounded(sys, file.get(), kPackageMetadataMaxBytes + 1);
  if (!bytes || bytes->size() > kPackageMetadataMaxBytes) return std::nullopt;
  return std::move(*bytes);
}

// Names the package from the reference, not the "@types/" candidate, since no candidate could be
// examined.
Json unavailable_entry(std::string_view reference, const std::string& package) {
  Json entry = Json::object();
  entry["reference"] = std::string(reference);
  entry["package"] = package;
  entry["status"] = "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE";
  entry["api_verified"] = false;
  return entry;
}

// The entry for one installed candidate, or nothing when the candidate cannot be examined.
std::optional<Json> examine_candidate(const std::string& root, std::string_view reference,
                                      const TypeReference& parsed, const std::string& candidate) {
  const std::string metadata_path = "node_modules/" + candidate + "/package.json";
  if (!check_runtime_path(root, metadata_path)) return std::nullopt;
  auto bytes = read_package_metadata(root, metadata_path);
  if (!bytes) return std::nullopt;
  // Node reads package.json with JSON.parse: a repeated key keeps its last value.
  auto metadata = core::parse_json(
      *bytes, core::ParseOptions{.max_depth = kPackageMetadataMaxDepth, .refuse_duplicates = false});
  if (!metadata) return std::nullopt;
  const Json& pkg = *metadata;

  Json version = nullptr;
  // A missing or odd version leaves null in the entry and does not stop the check.
  if (const std::string* text = string_member(pkg, "version"); text != nullptr && is_version_text(*text)) {
    version = *text;
  }

  const bool whole_package = parsed.subpath.empty();
  // Export maps write subpaths with a leading "./", so "pkg/sub" is looked up as "./sub" and plain
  // "pkg" as ".".
  const std::string export_key = whole_package ? "." : "./" + parsed.subpath;
  const Json exports = member_or_null(pkg, "exports");
  Json export_target = nullptr;
  if (whole_package) {
    bool has_subpath_keys = false;
    if (exports.is_object()) {
      for (const auto& [key, value] : exports.items()) {
        if (!key.empty() && key.front() == '.') has_subpath_keys = true;
      }
    }
    // An "exports" object without "." keys is itself the conditions of the package's main entry.
    export_target = has_subpath_keys ? member_or_null(exports, ".") : exports;
  } else if (exports.is_object()) {
    export_target = member_or_null(exports, export_key);
  }

  // The rules are not evaluated. Their presence alone rules out guessing a subpath's file and
  // selects a status below.
  const Json types_versions = member_or_null(pkg, "typesVersions");
  std::optional<std::string> type_target;
  if (!export_target.is_null()) {
    // A target that is a plain string holds no conditions and yields nothing here. An unsafe path
    // is dropped as well, and the search goes on with the next branches.
    auto condition = find_types_condition(export_target, 0);
    if (condition && is_safe_relative_path(*condition)) type_target = std::move(condition);
  }
  if (type_target) {
    // The export conditions named the declarations.
  } else if (whole_package) {
    // An unsafe "types" text is not replaced by "typings": the package said where its types are.
    const std::string* declared = string_member(pkg, "types");
    if (declared == nullptr) declared = string_member(pkg, "typings");
    if (declared != nullptr && is_safe_relative_path(*declared)) {
      // Accepted without looking at the disk, so a declared file that is absent can still be
      // reported as missing below.
      type_target = *declared;
    } else if (type_file_present(root, candidate, "index.d.ts")) {
      type_target = "index.d.ts";
    }
  } else if (exports.is_null() && types_versions.is_null()) {
    // Without an "exports" map or version rules, Node and tsc find a subpath beside the package root.
    for (const std::string& guess : {parsed.subpath + ".d.ts", parsed.subpath + "/index.d.ts"}) {
      // For "pkg/sub" this tries "sub.d.ts", then "sub/index.d.ts". A guess is recorded only once
      // found, so a failed guess is not reported as a declared file that is missing.
      if (type_file_present(root, candidate, guess)) {
        type_target = guess;
        break;
      }
    }
  }

  std::string status;
  if (type_target) {
    status = type_file_present(root, candidate, *type_target) ? "TYPE_ENTRY_PRESENT"
                                                              : "DECLARED_TYPE_FILE_MISSING";
  } else if (!types_versions.is_null()) {
    // Tested before the export check, so a package with version rules gets this status even when
    // its export map lacks the subpath.
    status = "TYPE_VERSION_RULES_REQUIRE_REVIEW";
  } else if (!whole_package && exports.is_object() && export_target.is_null()) {
    status = "TYPE_SUBPATH_NOT_EXPORTED";
  } else {
    status = "NO_REVIEWED_TYPE_ENTRY";
  }

  Json keys = Json::array();
  if (exports.is_object()) {
    // Json keeps members in ascending byte order, so the first 32 items are the first 32 keys.
    std::size_t examined = 0;
    for (const auto& [key, value] : exports.items()) {
      // Counts keys before filtering, so an unlistable key uses up a place: with 40 keys of which
      // 5 among the first 32 are unlistable, 27 are listed.
      if (examined++ == kExportKeysExamined) break;
      if (is_listable_export_key(key)) keys.push_back(key);
    }
  }

  Json entry = Json::object();
  entry["reference"] = std::string(reference);
  entry["package"] = candidate;
  entry["installed_version"] = std::move(version);
  // Hashes the same bytes that were parsed, so the label matches the metadata this entry was
  // derived from.
  entry["metadata_hash"] = core::sha256_label(*bytes);
  entry["status"] = status;
  entry["type_target"] = type_target ? Json(*type_target) : Json(nullptr);
  entry["export_keys"] = std::move(keys);
  // Stays false even when the file is present, because its contents are not read.
  entry["api_verified"] = false;
  return entry;
}

}  // namespace

std::optional<TypeReference> parse_type_reference(std::string_view text) {
  if (text.size() > kTypeReferenceMaxBytes) return std::nullopt;
  for (char c : text) {
    if (c == '*' || c == ':' || c == '\\' || c == '\0') return std::nullopt;
  }
  const auto segments = split_slash(text);
  // Number of segments in the package name: "@types/node" has 2, "pkg/sub" has 1 plus a subpath.
  // "pkg/a/b" has 3 segments where at most 2 fit, so it is refused, and so is a bare "@types". The
  // count check also keeps the loop below within segments.
  const std::size_t k = text.starts_with('@') ? 2 : 1;
  if (segments.size() != k && segments.size() != k + 1) return std::nullopt;
  TypeReference parsed;
  for (std::size_t i = 0; i < k; ++i) {
    if (i > 0) parsed.package += '/';
    parsed.package += segments[i];
  }
  if (!is_valid_package_name(parsed.package)) return std::nullopt;
  if (segments.size() == k + 1) {
    const std::string_view subpath = segments.back();
    if (subpath.starts_with('.') || subpath.find("..") != std::string_view::npos) return std::nullopt;
    parsed.subpath = subpath;
  }
  return parsed;
}

bool is_valid_package_name(std::string_view name) {
  if (name.empty() || name.size() > kPackageNameMaxBytes) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '@' && c != '_') return false;
  }
  const auto segments = split_slash(name);
  for (std::string_view segment : segments) {
    if (segment.empty() || segment.starts_with('.')) return false;
  }
  // The slash passes the character test above, so this count is what refuses "a/b" and "@a/b/c".
  return name.starts_with('@') ? segments.size() == 2 : segments.size() == 1;
}

bool type_file_present(const std::string& root, std::string_view package, std::string_view path) {
  // Lets "./index.d.ts" and "index.d.ts" name the same file. Only path is validated here; package
  // is joined as given, so callers pass a name that has already been checked.
  if (path.starts_with("./")) path.remove_prefix(2);
  if (!is_safe_relative_path(path)) return false;
  std::string rel = "node_modules/";
  rel.append(package).append("/").append(path);
  return check_runtime_path(root, rel).has_value();
}

// A string "types" wins over the nested conditions at its own level. A branch that yields nothing
// does not end the search: {"import": {}, "require": {"types": "b.d.ts"}} gives "b.d.ts". Depth
// starts at 0 and 4 is still examined, which bounds the recursion to five nested objects.
std::optional<std::string> find_types_condition(const Json& value, std::size_t depth) {
  if (depth > kTypeConditionMaxDepth || !value.is_object()) return std::nullopt;
  if (const std::string* types = string_member(value, "types")) return *types;
  for (const char* condition : {"import", "require", "default"}) {
    auto it = value.find(condition);
    if (it == value.end()) continue;
    if (auto found = find_types_condition(*it, depth + 1)) return found;
  }
  return std::nullopt;
}

Json check_type_entries(const std::string& root, std::string_view reference,
                        const std::set<std::string>& declared_names) {
  const auto parsed = parse_type_reference(reference);
  if (!parsed) {
    Json entry = Json::object();
    entry["reference"] = std::string(reference);
    entry["status"] = "UNSUPPORTED_REFERENCE";
    return entry;
  }
  std::vector<std::string> candidates{parsed->package};
  // "node" is also looked for as "@types/node"; scoped names and references with a subpath get no
  // such second candidate.
  if (parsed->subpath.empty() && !parsed->package.starts_with('@')) {
    candidates.push_back("@types/" + parsed->package);
  }
  std::optional<Json> first_examined;
  for (const std::string& candidate : candidates) {
    // Declaring "lodash" admits both "lodash" and "@types/lodash", while declaring just
    // "@types/lodash" skips the first and examines the second.
    if (!declared_names.contains(candidate) && !declared_names.contains(parsed->package)) continue;
    auto entry = examine_candidate(root, reference, *parsed, candidate);
    if (!entry) continue;
    if ((*entry)["status"] == "TYPE_ENTRY_PRESENT") return std::move(*entry);
    // Keeps the earlier result, so when neither candidate has its file the entry describes the
    // package itself before its "@types/" counterpart.
    if (!first_examined) first_examined = std::move(entry);
  }
  if (first_examined) return std::move(*first_examined);
  return unavailable_entry(reference, parsed->package);
}

}  // namespace kovra::runtime
