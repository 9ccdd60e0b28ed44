// Whether a Cargo.toml lets its package be built and tested in a copy of the project: the copy holds
// the package's own files and nothing around them, so the manifest may name files of the package (the
// `path` of its `[lib]`, `[[bin]]`, `[[test]]`, `[[bench]]` and `[[example]]` targets, and the build
// script that `[package] build` names) but nothing cargo would look for elsewhere: another package (a
// dependency's or a patch's `path`), a workspace (a `workspace` key at any depth), or a file of a
// target reached by ".." or an absolute path, through a link, or left out of the copy. A refusal
// names the key and the path it refused.
//
// The manifest is parsed here; one that does not parse is no refusal (the build step reports it).
// The project folder is only looked at, never through a link.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/health/copy_files.hpp"

namespace kovra::runtime {

// The refusal of a manifest the copy check cannot build; a refusal goes on with the key and path that
// caused it and what to do.
inline constexpr std::string_view kMsgCargoWorkspace =
    "การตรวจสำเนารองรับ Cargo package เดี่ยวที่ไม่มี workspace หรือ manifest path configuration เท่านั้น";

// After the key of another package's `path`: the copy holds no other package. It lists every key
// the check does follow, as a refusal names a key.
inline constexpr std::string_view kMsgCargoPathNotFollowed =
    "ซึ่งการตรวจในสำเนาไม่ตาม (รับ path เฉพาะของ [lib], [[bin]], [[test]], [[bench]], [[example]] และ "
    "[package] build ที่อยู่ใน package นี้) · Build/Test โปรเจกต์นี้ใน Terminal";

// One key of the manifest that points somewhere, as the check looks at it.
struct ManifestReference {
  enum class Kind {
    kTargetPath,  // a target's `path` or the package's `build`: allowed when it names a file of the package
    kPackage,     // any other `path`: names another package
    kWorkspace,   // a `workspace` key: the package is (or belongs to) a workspace
  };
  Kind kind;
  std::string place;  // the key as the manifest could spell it: `[lib] path = "lib.rs"`, `[workspace]`
  std::string value;  // the path, for a `path` key holding text; empty otherwise
};

// Every `workspace` and `path` key of the parsed manifest and the package's `build` script path,
// tables in key order, arrays in order; nothing when the text does not parse.
std::vector<ManifestReference> manifest_references(std::string_view toml_text);

// The refusal of a copy check for this manifest, naming the key and the path, or nothing when the
// package can be checked in its copy. `project_root` is the folder the manifest lies in; `set` is
// what the copy will hold.
std::optional<std::string> manifest_copy_refusal(std::string_view toml_text, const std::string& project_root,
                                                 const CopyFileSet& set);

}  // namespace kovra::runtime
