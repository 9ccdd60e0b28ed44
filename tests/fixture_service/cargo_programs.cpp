#include "tests/fixture_service/cargo_programs.hpp"

#include <algorithm>
#include <string_view>

#include "tests/fixture_service/members.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The programs cargo finds by itself in the package whose folder is `prefix` ("" for the root, else
// "crates/m/"): src/main.rs, and each src/bin/NAME.rs and src/bin/NAME/main.rs.
std::size_t programs_in(const std::vector<std::string>& paths, const std::string& prefix) {
  std::size_t count = 0;
  const std::string bin = prefix + "src/bin/";
  for (const std::string& path : paths) {
    if (path == prefix + "src/main.rs") ++count;
    if (!path.starts_with(bin)) continue;
    const std::string_view rest = std::string_view(path).substr(bin.size());
    const std::size_t slash = rest.find('/');
    if ((slash == std::string_view::npos && rest.ends_with(".rs")) ||
        (slash != std::string_view::npos && rest.substr(slash) == "/main.rs")) {
      ++count;
    }
  }
  return count;
}

// The folders of the crates below the root ("crates/m/"), each holding a Cargo.toml.
std::vector<std::string> member_folders(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  for (const std::string& path : paths) {
    if (path == "Cargo.toml" || !path.ends_with("/Cargo.toml")) continue;
    folders.push_back(path.substr(0, path.size() - std::string_view("Cargo.toml").size()));
  }
  return folders;
}

// Whether the root Cargo.toml is a package of its own rather than only the root of a workspace. The
// facts do not say whether it has a `[package]` table or where a `[lib]` table puts its file (rust-fnv
// keeps `lib.rs` at the root), so the files tell: a root with no crate below it can only be the
// package itself; one with crates below it is a package when the facts show a `[package]` setting or
// a `[[bin]]` table, or when a Rust source lies outside every crate's folder (src/lib.rs, src/main.rs,
// src/bin/, a root lib.rs or build.rs): a workspace root without a package holds no source of its own.
bool root_is_package(const std::vector<std::string>& paths, const json& cargo_facts) {
  const std::vector<std::string> members = member_folders(paths);
  if (members.empty()) return true;
  const json bins = member_of(cargo_facts, "bin");
  if (bins.is_array() && !bins.empty()) return true;
  if (!member_of(cargo_facts, "autobins").is_null() || !member_of(cargo_facts, "metadata_trunk").is_null())
    return true;
  return std::ranges::any_of(paths, [&](const std::string& path) {
    if (!path.ends_with(".rs")) return false;
    return std::ranges::none_of(members, [&](const std::string& folder) { return path.starts_with(folder); });
  });
}

struct MemberPrograms {
  std::vector<std::string> crates;  // the folders of the member crates that hold a program
  std::size_t programs = 0;
};

MemberPrograms member_programs(const std::vector<std::string>& paths) {
  MemberPrograms found;
  for (const std::string& prefix : member_folders(paths)) {
    const std::size_t programs = programs_in(paths, prefix);
    if (programs == 0) continue;
    found.crates.push_back(prefix.substr(0, prefix.size() - 1));
    found.programs += programs;
  }
  return found;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

std::optional<std::string> cargo_run_missing(const std::vector<std::string>& paths, const json& cargo_facts) {
  if (programs_in(paths, "") > 0) return std::nullopt;
  const json bins = member_of(cargo_facts, "bin");
  if (bins.is_array() && !bins.empty()) return std::nullopt;
  const MemberPrograms members = member_programs(paths);
  if (root_is_package(paths, cargo_facts)) {
    // `cargo run` at the root of a package runs that package's program, never a member's.
    std::string message =
        "Cargo crate นี้ไม่มี bin target ให้ cargo run · เพิ่ม src/main.rs ที่มี fn main() (หรือไฟล์ใน src/bin/) "
        "แล้วจึง Run ได้";
    if (!members.crates.empty()) {
      message +=
          " · crate อื่นในโปรเจกต์ที่มีโปรแกรม: " + joined(members.crates) +
          " (cargo run ที่ root รันเฉพาะโปรแกรมของ package ที่ root: เปิดโฟลเดอร์ของ crate นั้นเป็นโปรเจกต์เพื่อ Run)";
    }
    return message;
  }
  if (members.programs == 1) return std::nullopt;  // cargo runs the workspace's one program
  if (members.crates.empty()) {
    return std::string(
        "Cargo.toml ที่ root เป็น workspace ที่ไม่มี package ของตัวเอง และไม่มี crate ใดมีโปรแกรม "
        "(src/main.rs หรือไฟล์ใน src/bin/) ให้ cargo run · เพิ่ม src/main.rs ที่มี fn main() ใน crate ที่ต้องการ Run");
  }
  return "Cargo.toml ที่ root เป็น workspace ที่ไม่มี package ของตัวเอง และมีโปรแกรมมากกว่าหนึ่งให้ cargo run "
         "จึงเลือกเองไม่ได้ · crate ที่มีโปรแกรม: " +
         joined(members.crates) + " · เปิดโฟลเดอร์ของ crate ที่ต้องการเป็นโปรเจกต์เพื่อ Run";
}

}  // namespace kovra::fixture
