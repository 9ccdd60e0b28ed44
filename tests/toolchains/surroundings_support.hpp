// Shared by the tests of what lies around a project: a project made in a scratch folder below a
// folder a row opens to others or below the user's own, with markers above it that tell what ran from
// there, the ways a folder is opened to others with the words a refusal gives for each, and the npm
// and cargo projects the rows run through the real step runner.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders/access_test_support.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "tests/toolchains/step_run_support.hpp"

namespace kovra::runtime::runs::surroundings_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace toolchain_testing;

// Files of a table row, by path: a text ("@OUT@", "@OWN@", "@OUTER@" and "@PROJ@" stand for the
// marker a program from outside would write, the one the project's own would write, the folder
// holding the project and the project), made executable when it starts with "#!"; or, after "->",
// a link to that place.
using RowFiles = std::vector<std::pair<std::string, std::string>>;

// A vite that leaves a marker when it runs.
inline const std::string kViteAt = "#!/bin/sh\necho \"$@\" > '";
inline const std::string kOwnVite = kViteAt + "@OWN@'\n";
inline const std::string kOutsideVite = kViteAt + "@OUT@'\n";

inline Json npm_step(std::vector<std::string> arguments, const std::string& manifest = "package.json") {
  return {{"tool", "npm"},
          {"arguments", std::move(arguments)},
          {"manifest", manifest},
          {"required_paths", Json::array()}};
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A row's project: "proj" in the folder `holder` of a scratch folder of the tests' private folder
// (the scratch folder itself, or a folder "shared" in it that the row opens to others). The markers
// lie in the scratch folder, above the project either way.
struct SurroundedProject {
  fixture::Folder outer;
  std::string holder;
  std::string root;

  explicit SurroundedProject(const std::string& below = "") {
    holder = below.empty() ? outer.path() : outer.file(below);
    root = holder + "/proj";
    fs::create_directories(root);
  }

  std::string filled(const std::string& text) const {
    std::string out = replaced(text, "@OUT@", outer.file("outside-ran"));
    out = replaced(out, "@OWN@", root + "/own-ran");
    out = replaced(out, "@OUTER@", holder);
    return replaced(out, "@PROJ@", root);
  }

  void put(const std::string& at, const std::string& content) const {
    fs::create_directories(fs::path(at).parent_path());
    fs::remove(at);
    if (content.starts_with("->")) {
      fs::create_symlink(filled(content.substr(2)), at);
      return;
    }
    std::ofstream(at, std::ios::binary) << filled(content);
    if (content.starts_with("#!")) fs::permissions(at, fs::perms::owner_exec, fs::perm_options::add);
  }
  void put_around(const RowFiles& files) const {
    for (const auto& [path, content] : files) put(holder + "/" + path, content);
  }
  void put_inside(const RowFiles& files) const {
    for (const auto& [path, content] : files) put(root + "/" + path, content);
  }

  bool outside_ran() const { return fs::exists(outer.file("outside-ran")); }
  bool own_ran() const { return fs::exists(root + "/own-ran"); }

  // The Build (or `action`) of the row's operations, checked and run in the step runner as the run
  // pipeline does it; the record of its result, with what it wrote to stderr. A Run is stopped as
  // soon as it shows anything (a served site says its address).
  std::expected<Json, std::string> build(const Json& operations, Action action = Action::Build) const {
    auto space = open_project_root(root);
    if (!space) return std::unexpected(space.error());
    auto read = operations_from_value(operations);
    if (!read) return std::unexpected(read.error());
    auto command = process::validate_executor_request(*space, action, {}, std::nullopt, *read);
    if (!command) return std::unexpected(command.error());
    auto scan = scan_project_space(*space);
    auto facts = process::collect_runtime_facts(*space);
    if (!scan || !facts) return std::unexpected("the project cannot be scanned");
    const StepChecks checks{*space, {}, scan->manifest, Json::object(), Json{{"runtime_facts", *facts}}};
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    Page page;
    page.sink.run_output_count = 0;
    StepRunContext context{page.sink, stdin_slot};
    std::atomic<bool> ended{false};
    std::thread stopper;
    if (action == Action::Run) {
      stopper = std::thread([&] {
        while (!ended.load() && !page.has_output()) std::this_thread::sleep_for(20ms);
        stop.store(true);
      });
    }
    auto built = run_pipeline_steps(one_step(action, std::move(*command)), stop, checks, context);
    ended.store(true);
    if (stopper.joinable()) stopper.join();
    if (!built) return std::unexpected(built.error());
    Json record = result_record(*built);
    record["stderr"] = page.stream("stderr");
    return record;
  }
};

// The words of a refusal for a folder above the project that others may change.
inline std::string open_folder_refusal(const std::string& folder, const std::string& why,
                                       const std::string& tool) {
  return "โฟลเดอร์ \"" + folder + "\" เหนือโปรเจกต์" + why +
         " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
         " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml) จึงไม่เริ่ม " +
         tool + ": ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น";
}
inline const std::string kStickyWhy = "ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)";

// How a row opens the folder holding the project to others: the last two through what its mode does
// not show, an ACL entry for another user (shared with a colleague) and a group that is the primary
// group of other accounts, which its member list does not name.
enum class Openness {
  kStickyWorldWritable,
  kGroupWritable,
  kOwnedByNobody,
  kAclForAnotherUser,
  kOtherAccountsPrimaryGroup
};

// A group this user may give a folder to that is not this user's own: root may give any; another
// user only one of the groups it is in besides its own.
inline std::optional<gid_t> another_group() {
  if (::getuid() == 0) {
    const ::group* users = ::getgrnam("users");
    return users != nullptr ? users->gr_gid : gid_t{65534};
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (!groups.empty())
    groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  for (gid_t group : groups)
    if (group != ::getgid()) return group;
  return std::nullopt;
}

// Opens `folder` to others the row's way and says why a step is refused below it, or nothing when
// this user may not (giving a folder to another user takes root; a shared group, being in one).
inline std::optional<std::string> open_to_others(const std::string& folder, Openness how) {
  switch (how) {
    case Openness::kStickyWorldWritable:
      if (::chmod(folder.c_str(), 01777) != 0) return std::nullopt;
      return kStickyWhy;
    case Openness::kGroupWritable: {
      const std::optional<gid_t> group = another_group();
      if (!group || ::chown(folder.c_str(), static_cast<uid_t>(-1), *group) != 0) return std::nullopt;
      if (::chmod(folder.c_str(), 0775) != 0) return std::nullopt;
      const ::group* entry = ::getgrgid(*group);
      return "ให้ผู้ใช้ในกลุ่ม \"" + (entry != nullptr ? std::string(entry->gr_name) : std::to_string(*group)) +
             "\" เขียนได้";
    }
    case Openness::kOwnedByNobody: {
      const ::passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::chown(folder.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) != 0)
        return std::nullopt;
      return "เป็นของผู้ใช้ \"nobody\"";
    }
    case Openness::kAclForAnotherUser: {
      const ::passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || nobody->pw_uid == ::getuid() ||
          !kovra::test::set_access_acl(folder, "u::rwx,g::r-x,u:nobody:rwx,m::rwx,o::r-x").empty())
        return std::nullopt;
      return "มี ACL ที่ให้ผู้ใช้ \"nobody\" เขียนได้";
    }
    case Openness::kOtherAccountsPrimaryGroup: {
      // The accounts whose primary group is nogroup (nobody, and on Debian sync and _apt), in the
      // order the password database lists them.
      const ::group* nogroup = ::getgrnam("nogroup");
      if (nogroup == nullptr || ::chown(folder.c_str(), static_cast<uid_t>(-1), nogroup->gr_gid) != 0 ||
          ::chmod(folder.c_str(), 02775) != 0)
        return std::nullopt;
      std::vector<std::string> holders;
      ::setpwent();
      while (const ::passwd* entry = ::getpwent())
        if (entry->pw_gid == nogroup->gr_gid && entry->pw_uid != ::getuid() && entry->pw_uid != 0)
          holders.push_back("\"" + std::string(entry->pw_name) + "\"");
      ::endpwent();
      if (holders.empty() || holders.size() > 5 || nogroup->gr_mem[0] != nullptr) return std::nullopt;
      std::string named;
      for (const std::string& holder : holders) named += (named.empty() ? "" : ", ") + holder;
      return "ให้ผู้ใช้ในกลุ่ม \"nogroup\" เขียนได้ (ผู้ใช้อื่นในกลุ่มนี้: " + named + ")";
    }
  }
  return std::nullopt;
}

// A lockfile for "npm ci" of a project whose only dependency, if any, is a folder.
inline std::string lockfile(const std::string& folder) {
  Json lock = {{"name", "app"}, {"version", "1.0.0"}, {"lockfileVersion", 3}, {"requires", true}};
  lock["packages"][""] = {{"name", "app"}, {"version", "1.0.0"}, {"hasInstallScript", true}};
  if (!folder.empty()) {
    lock["packages"][""]["dependencies"] = {{"toolpkg", "file:" + folder}};
    lock["packages"][folder] = {{"version", "1.0.0"}, {"bin", {{"vite", "vite.sh"}}}};
    lock["packages"]["node_modules/toolpkg"] = {{"resolved", folder}, {"link", true}};
  }
  return lock.dump();
}

inline std::string manifest_with(const std::string& scripts, const std::string& dependency = "",
                                 const std::string& name = "toolpkg") {
  Json manifest = {{"name", "app"}, {"version", "1.0.0"}, {"scripts", Json::parse(scripts)}};
  if (!dependency.empty()) manifest["dependencies"] = {{name, "file:" + dependency}};
  return manifest.dump();
}

// A Rust project; the wrapper, named in a cargo configuration, leaves a marker and runs the compiler.
inline const RowFiles kRustProject = {
    {"Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
    {"src/main.rs", "fn main() {}\n"}};
inline const std::string kWrapper = "#!/bin/sh\necho ran > '@OUT@'\nexec \"$@\"\n";
inline const std::string kWrapperConfig = "[build]\nrustc-wrapper = \"@OUTER@/wrapper.sh\"\n";
inline const Json kCargoBuild = {{{"tool", "cargo"},
                                  {"arguments", {"build", "--offline"}},
                                  {"manifest", "Cargo.toml"},
                                  {"required_paths", Json::array()}}};

// rustup, cargo and rustc find their toolchains through the user's folders: a test that moves HOME
// keeps them where they are.
struct RustupWhereItIs {
  const char* home = std::getenv("HOME");
  fixture::ScopedEnv rustup_home{"RUSTUP_HOME", std::getenv("RUSTUP_HOME") != nullptr
                                                    ? std::string(std::getenv("RUSTUP_HOME"))
                                                    : std::string(home != nullptr ? home : "") + "/.rustup"};
  fixture::ScopedEnv cargo_home{"CARGO_HOME", std::getenv("CARGO_HOME") != nullptr
                                                  ? std::string(std::getenv("CARGO_HOME"))
                                                  : std::string(home != nullptr ? home : "") + "/.cargo"};
};

}  // namespace kovra::runtime::runs::surroundings_testing
