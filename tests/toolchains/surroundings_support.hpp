// Shared by the tests of what lies around a project: a project made in a scratch folder below a
// folder a row opens to others or below the user's own, with markers above it that tell what ran from
// there, the ways a folder is opened to others with the words a refusal gives for each, the npm
// and cargo projects the rows run through the real step runner, trees made and removed by
// descriptors (deeper than a path can name), and what a refusal must name.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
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
    return run_checked_step(root, operations, action);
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

// How a row opens the folder holding the project to others: writable by a group another account is
// a listed member of; and the last two through what its mode does not show, an ACL entry for another
// user (shared with a colleague) and a group that is the primary group of other accounts, which its
// member list does not name. The groups are chosen, and their holders named, from the machine's own
// account database: a group no other account holds lets no one else write.
enum class Openness {
  kStickyWorldWritable,
  kGroupWritable,
  kOwnedByNobody,
  kAclForAnotherUser,
  kOtherAccountsPrimaryGroup
};

// The words for the other accounts that hold a group, as the account database lists them: its
// members, then the accounts whose primary group it is, each once, this user and root left out;
// nothing when more than five would be named (the words then count the rest).
inline std::optional<std::string> holders_words(gid_t group) {
  std::vector<std::string> trusted;
  std::vector<std::string> primary;
  ::setpwent();
  while (const ::passwd* entry = ::getpwent()) {
    if (entry->pw_uid == ::getuid() || entry->pw_uid == 0) {
      trusted.emplace_back(entry->pw_name);
    } else if (entry->pw_gid == group) {
      primary.emplace_back(entry->pw_name);
    }
  }
  ::endpwent();
  std::vector<std::string> holders;
  if (const ::group* entry = ::getgrgid(group)) {
    for (char** member = entry->gr_mem; *member != nullptr; ++member)
      if (std::ranges::find(trusted, *member) == trusted.end()) holders.emplace_back(*member);
  }
  for (const std::string& name : primary)
    if (std::ranges::find(holders, name) == holders.end()) holders.push_back(name);
  if (holders.size() > 5) return std::nullopt;
  if (holders.empty()) return std::string();
  std::string named;
  for (const std::string& holder : holders) named += (named.empty() ? "\"" : ", \"") + holder + "\"";
  return " (ผู้ใช้อื่นในกลุ่มนี้: " + named + ")";
}

// A group this user may give a folder to that another account holds as a listed member (a group no
// other account holds lets no one else write): root may give any; another user only one of the
// groups it is in besides its own. Read from the machine's database; nothing where it has none.
inline std::optional<gid_t> another_group() {
  std::vector<gid_t> groups;
  if (::getuid() == 0) {
    ::setgrent();
    while (const ::group* entry = ::getgrent()) groups.push_back(entry->gr_gid);
    ::endgrent();
  } else {
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (!groups.empty())
      groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  }
  for (gid_t group : groups) {
    const ::group* entry = ::getgrgid(group);
    if (group == ::getgid() || entry == nullptr || entry->gr_mem[0] == nullptr) continue;
    auto holders = holders_words(group);
    if (holders && !holders->empty()) return group;
  }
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
             "\" เขียนได้" + holders_words(*group).value_or("");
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
      // The primary group of "nobody" (nogroup on Debian), which nobody holds, and on Debian the
      // accounts sync and _apt too: held by others, as the password database says.
      const ::passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || nobody->pw_uid == ::getuid()) return std::nullopt;
      const gid_t group = nobody->pw_gid;
      const std::optional<std::string> holders = holders_words(group);
      const ::group* entry = ::getgrgid(group);
      if (!holders || holders->empty() || entry == nullptr) return std::nullopt;
      const std::string name = entry->gr_name;
      if (::chown(folder.c_str(), static_cast<uid_t>(-1), group) != 0 || ::chmod(folder.c_str(), 02775) != 0)
        return std::nullopt;
      return "ให้ผู้ใช้ในกลุ่ม \"" + name + "\" เขียนได้" + *holders;
    }
  }
  return std::nullopt;
}

// Makes the entry `path` (its folder exists) as the user "nobody" makes it: `make` runs in a child that
// has dropped to that account and makes the entry "made" in the folder its descriptor names, a folder
// of that account's beside `path` (the folders above may be closed to the account); the entry is then
// moved into place with its owner and access as made. Empty when made, else why not (becoming another
// account takes root).
inline std::string made_as_another_user(const std::string& path,
                                        const std::function<std::string(int)>& make) {
  const ::passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr)
    return "becoming another account takes root and the account nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const fs::path staging =
      fs::path(path).parent_path() / (".made-by-another-user-" + std::to_string(::getpid()));
  fs::create_directory(staging);
  if (::chown(staging.c_str(), uid, gid) != 0 || ::chmod(staging.c_str(), 0700) != 0)
    return "the staging folder cannot be given away";
  const int folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string made = kovra::test::in_child([&]() -> std::string {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      return "cannot become nobody";
    return make(folder);
  });
  ::close(folder);
  std::error_code moved;
  if (made.empty()) fs::rename(staging / "made", path, moved);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  if (!made.empty()) return made;
  return moved ? "what nobody made cannot be moved into place: " + moved.message() : "";
}

// Writes `content` to a new file `name` of the folder `folder` with `mode`; empty when written.
inline std::string written_at(int folder, const char* name, const std::string& content, mode_t mode) {
  const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create the file";
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fchmod(fd, mode) == 0;
  ::close(fd);
  return written ? "" : "cannot write the file";
}

// Makes the file `path` (its folder exists) with `content` and `mode` as the user "nobody" makes it.
inline std::string made_by_another_user(const std::string& path, const std::string& content,
                                        mode_t mode = 0644) {
  return made_as_another_user(path, [&](int folder) { return written_at(folder, "made", content, mode); });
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

// Folders made one inside the next below the open folder `at`, named `names` in order, each reached
// by its descriptor: a chain whose path passes PATH_MAX has no path that names its end. The last
// folder, open (`at` itself, again, for no names); invalid when one could not be made.
inline core::UniqueFd folder_chain(int at, const std::vector<std::string>& names) {
  core::UniqueFd current(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  for (const std::string& name : names) {
    if (!current || (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)) return {};
    current = core::UniqueFd(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// `count` times `name`, joined by "/": the text of a link, or a chain's names (count 1 each).
inline std::string repeated_path(const std::string& name, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + name;
  return out;
}

// Moves every folder below `top`, however deep, up into `top` itself under a name of its own, so that
// what names each entry by its whole path can remove the tree afterwards (std::filesystem::remove_all
// fails past PATH_MAX, and the scratch folders are removed with it). One folder is open at a time.
inline void flatten_tree(const fs::path& top) {
  const core::UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top_fd) return;
  std::deque<std::string> pending{"."};
  std::size_t moved = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const int fd = ::openat(top_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    ::fchmod(fd, 0700);  // a folder the row closed (0311, 0711) is listed and emptied like any
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        folders.emplace_back(entry_name);
    }
    for (const std::string& folder : folders) {
      const std::string flat = ".flat-" + std::to_string(moved++);
      if (name == "." || ::renameat(::dirfd(listing), folder.c_str(), top_fd.get(), flat.c_str()) != 0) {
        pending.push_back(name == "." ? folder : name + "/" + folder);
        continue;
      }
      pending.push_back(flat);
    }
    ::closedir(listing);
  }
}

// What a refused row must name, as paths its refusal quotes ("…" around each place it names): the
// entry another user may change (by any of the paths the tools reach it by, or a place below it),
// with that user's name when one is given; or, where the check stopped at a limit of its own rather
// than read that far, a place on the way to the entry: a folder above it that lies below `floor`, or
// one of `way` (the links and folders the tools pass through to reach it).
struct NamedCause {
  std::vector<std::string> entry;
  std::string owner;
  std::string floor;
  std::vector<std::string> way;
};

// The paths a refusal quotes, in order.
inline std::vector<std::string> quoted_places(const std::string& refusal) {
  std::vector<std::string> places;
  for (std::size_t open = refusal.find('"'); open != std::string::npos;) {
    const std::size_t close = refusal.find('"', open + 1);
    if (close == std::string::npos) break;
    places.push_back(refusal.substr(open + 1, close - open - 1));
    open = refusal.find('"', close + 1);
  }
  return places;
}

inline bool path_at_or_below(const std::string& folder, const std::string& path) {
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// True when `refusal` names the cause as NamedCause says.
inline bool names_cause(const std::string& refusal, const NamedCause& cause) {
  for (const std::string& place : quoted_places(refusal)) {
    for (const std::string& entry : cause.entry) {
      if (path_at_or_below(entry, place) &&
          (cause.owner.empty() || refusal.find("\"" + cause.owner + "\"") != std::string::npos))
        return true;
      if (!cause.floor.empty() && place != cause.floor && place != entry &&
          path_at_or_below(cause.floor, place) && path_at_or_below(place, entry))
        return true;
    }
    if (std::ranges::find(cause.way, place) != cause.way.end()) return true;
  }
  return false;
}

}  // namespace kovra::runtime::runs::surroundings_testing
