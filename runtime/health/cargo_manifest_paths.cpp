#include "runtime/health/cargo_manifest_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <toml++/toml.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/fs/unique_fd.hpp"

namespace kovra::runtime {
namespace {

using Kind = ManifestReference::Kind;

// The tables whose `path` names a file of the package: `[lib]`, and each entry of the target arrays.
constexpr std::array<std::string_view, 4> kTargetArrays = {"bin", "test", "bench", "example"};

// One step from the document's root to a key: the key, and whether the step went on into an element
// of the array the key holds (`[[bin]]`).
struct KeyStep {
  std::string key;
  bool array_element = false;
};

bool in_target_table(const std::vector<KeyStep>& at) {
  if (at.size() != 1) return false;
  if (at[0].key == "lib") return !at[0].array_element;
  for (std::string_view name : kTargetArrays)
    if (at[0].key == name) return at[0].array_element;
  return false;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// A text as a TOML basic string, so that a refusal shows the value as the manifest could hold it.
std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_quoted(key); }

std::string dotted(const std::vector<KeyStep>& at) {
  std::string text;
  for (const KeyStep& step : at) text += (text.empty() ? "" : ".") + key_text(step.key);
  return text;
}

// A plain value as TOML writes it; nothing for a table, an array or a date.
std::optional<std::string> scalar_text(const toml::node& value) {
  if (const auto* text = value.as_string()) return toml_quoted(text->get());
  if (const auto* flag = value.as_boolean()) return flag->get() ? "true" : "false";
  if (const auto* number = value.as_integer()) return std::to_string(number->get());
  return std::nullopt;
}

// Where the key lies, as the manifest could spell it: `[dependencies.x] path = "../x"`, `[[bin]] path
// = "tools/a.rs"`, `[workspace]`, or a key of the root table with its value.
std::string place_of(const std::vector<KeyStep>& at, std::string_view key, const toml::node& value) {
  if (value.is_table()) {
    std::vector<KeyStep> whole = at;
    whole.push_back({std::string(key), false});
    return "[" + dotted(whole) + "]";
  }
  std::string text;
  if (!at.empty())
    text = (at.back().array_element ? "[[" : "[") + dotted(at) + (at.back().array_element ? "]] " : "] ");
  text += key_text(key);
  if (auto shown = scalar_text(value)) text += " = " + *shown;
  return text;
}

void collect(const toml::node& node, std::vector<KeyStep>& at, std::vector<ManifestReference>& found) {
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      const std::string_view name = key.str();
      if (name == "workspace") {
        found.push_back({Kind::kWorkspace, place_of(at, name, value), {}});
      } else if (name == "build" && at.size() == 1 && at[0].key == "package" && value.is_string()) {
        // The package's build script: a file of the package like a target's, judged the same way.
        found.push_back({Kind::kTargetPath, place_of(at, name, value), value.as_string()->get()});
      } else if (name == "path") {
        const auto* text = value.as_string();
        found.push_back({in_target_table(at) ? Kind::kTargetPath : Kind::kPackage, place_of(at, name, value),
                         text ? text->get() : std::string()});
      } else {
        at.push_back({std::string(name), false});
        collect(value, at, found);
        at.pop_back();
      }
    }
    return;
  }
  if (const toml::array* array = node.as_array()) {
    if (at.empty()) return;
    const bool was = std::exchange(at.back().array_element, true);
    for (const toml::node& element : *array) collect(element, at, found);
    at.back().array_element = was;
  }
}

std::string refusal(const ManifestReference& reference, std::string_view why) {
  return std::string(kMsgCargoWorkspace) + " · พบ " + reference.place + " " + std::string(why);
}

// What the project holds at a target's path, looked at component by component without following a
// link: nothing (cargo then reports the missing file in the copy as it would in the project), a
// folder, a link on the way (`link` its path), or something else.
enum class Found { kNothing, kFolder, kLink, kOther };

Found look_up(const std::string& project_root, const std::vector<std::string>& parts, std::string& link) {
  platform::fs::UniqueFd folder(::open(project_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return Found::kOther;
  std::string walked;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked += (walked.empty() ? "" : "/") + parts[i];
    struct stat st {};
    if (::fstatat(folder.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || errno == ENOTDIR ? Found::kNothing : Found::kOther;
    if (S_ISLNK(st.st_mode)) {
      link = walked;
      return Found::kLink;
    }
    if (i + 1 == parts.size()) return S_ISDIR(st.st_mode) ? Found::kFolder : Found::kOther;
    if (!S_ISDIR(st.st_mode)) return Found::kNothing;
    platform::fs::UniqueFd next(
        ::openat(folder.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Found::kOther;
    folder = std::move(next);
  }
  return Found::kFolder;  // no component: the package's own folder
}

// The refusal for one target's path, or nothing when the copy builds that target as the project does.
std::optional<std::string> target_refusal(const ManifestReference& reference, const std::string& project_root,
                                          const CopyFileSet& set) {
  const std::string& path = reference.value;
  // A value that is no text, or that no file can be named by, fails the build alike in both places.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const std::string_view relative_advice =
      " · วางไฟล์ไว้ในโฟลเดอร์โปรเจกต์ แล้วแก้ path ให้เป็นเส้นทางจากโฟลเดอร์ของ Cargo.toml โดยไม่ใช้ .. แล้วส่งคำขอใหม่";
  if (path.front() == '/')
    return refusal(reference,
                   "ซึ่งเป็นเส้นทางเต็ม (ขึ้นต้นด้วย /) ที่สำเนาสำหรับตรวจตามไม่ได้" + std::string(relative_advice));
  std::vector<std::string> parts;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(from, slash - from);
    // Even a ".." that stays inside lexically may leave through a linked folder; none is followed.
    if (part == "..")
      return refusal(reference, "ซึ่งใช้ .. ที่พาออกนอกโฟลเดอร์ของ package ได้ สำเนาสำหรับตรวจจึงตามไม่ได้" +
                                    std::string(relative_advice));
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    from = slash + 1;
  }
  std::string link;
  const Found found = look_up(project_root, parts, link);
  if (found == Found::kLink) {
    return refusal(reference,
                   "ซึ่งไปผ่าน link " + link +
                       " ที่สำเนาสำหรับตรวจไม่มี · แทน link นั้นด้วยไฟล์หรือโฟลเดอร์จริงในโปรเจกต์ แล้วส่งคำขอใหม่");
  }
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
  if (set.contains(joined) || found == Found::kNothing || found == Found::kFolder) return std::nullopt;
  return refusal(reference,
                 "ซึ่งชี้ไปยังไฟล์ที่สำเนาสำหรับตรวจไม่มี · ย้ายไฟล์นั้นไปไว้ในโฟลเดอร์ source ของโปรเจกต์ (เช่น src/) "
                 "แก้ path ให้ตรง แล้วส่งคำขอใหม่");
}

}  // namespace

std::vector<ManifestReference> manifest_references(std::string_view toml_text) {
  std::vector<ManifestReference> found;
  try {
    const toml::table document = toml::parse(toml_text);
    std::vector<KeyStep> at;
    collect(document, at, found);
  } catch (const toml::parse_error&) {
    found.clear();
  }
  return found;
}

std::optional<std::string> manifest_copy_refusal(std::string_view toml_text, const std::string& project_root,
                                                 const CopyFileSet& set) {
  for (const ManifestReference& reference : manifest_references(toml_text)) {
    switch (reference.kind) {
      case Kind::kWorkspace:
        return refusal(reference, "ซึ่งเป็น workspace configuration · Build/Test โปรเจกต์นี้ใน Terminal");
      case Kind::kPackage:
        return refusal(reference, kMsgCargoPathNotFollowed);
      case Kind::kTargetPath:
        if (auto refused = target_refusal(reference, project_root, set)) return refused;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace kovra::runtime
