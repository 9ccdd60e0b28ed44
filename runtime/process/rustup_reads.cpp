#include "runtime/process/rustup_reads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/scan/project_walk.hpp"

namespace kovra::runtime::process {
namespace {

// The value of `name` in the probe's environment, or nothing.
std::optional<std::string> variable(const RustupProbe& probe, std::string_view name) {
  for (const std::string& entry : probe.environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// rustup's home as rustup finds it: RUSTUP_HOME (a relative one from the folder it runs in), else
// ".rustup" in the home folder (HOME, else the password database's).
std::optional<std::string> rustup_home(const RustupProbe& probe) {
  if (auto home = variable(probe, "RUSTUP_HOME"); home && !home->empty())
    return home->starts_with('/') ? *home : probe.working_dir + "/" + *home;
  std::optional<std::string> user_home = variable(probe, "HOME");
  if (!user_home || !user_home->starts_with('/')) user_home = platform::folders::home_folder();
  if (!user_home) return std::nullopt;
  return *user_home + "/.rustup";
}

std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class Stamps {
 public:
  Stamps() : settled_before_(settled_before_ns()) {}

  // Adds the entry at `path` (a link followed, unless `follow` is false): its stamp, or why it could
  // not be read. False when its stamp cannot be believed.
  bool add(const std::string& path, bool follow = true) {
    text_ += path;
    platform::fs::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      // A name that does not exist yet shows at the next reading whenever it is made.
      text_ += " absent " + std::to_string(errno) + "\n";
      return true;
    }
    text_ += " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
             std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
             std::to_string(ns_of(st.st_mtim)) + " " + std::to_string(ns_of(st.st_ctim)) + "\n";
    return ns_of(st.st_ctim) < settled_before_ &&
           platform::fs::keeps_change_times(platform::fs::real_syscalls(), fd.get());
  }

  // The names in the folder at `path`, in byte order; none when it cannot be listed.
  static std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return names;
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(folder);
    std::ranges::sort(names);
    return names;
  }

  std::string& text() { return text_; }

 private:
  std::int64_t settled_before_;
  std::string text_;
};

}  // namespace

std::optional<std::string> rustup_reads(const RustupProbe& probe) {
  const std::optional<std::string> home = rustup_home(probe);
  if (!home) return std::nullopt;
  Stamps stamps;
  stamps.text() = probe.program + "\n" + probe.name + "\n" + probe.working_dir + "\n";
  for (const std::string& entry : probe.environment) stamps.text() += entry + "\n";
  bool believed = stamps.add(probe.program);
  if (!probe.name.empty()) believed = stamps.add(probe.name, false) && believed;
  believed = stamps.add(*home) && believed;
  believed = stamps.add(*home + "/settings.toml") && believed;
  // The folder is stamped before its names are read: a toolchain added or removed meanwhile moves
  // the stamp, and the next reading differs.
  const std::string toolchains = *home + "/toolchains";
  believed = stamps.add(toolchains) && believed;
  for (const std::string& name : Stamps::names_in(toolchains)) {
    const std::string targets = toolchains + "/" + name + "/lib/rustlib";
    for (const std::string& path : {toolchains + "/" + name, targets, targets + "/components",
                                    targets + "/multirust-channel-manifest.toml"})
      believed = stamps.add(path) && believed;
  }
  // rustup looks for a toolchain file from the folder it runs in up to the root.
  for (std::string folder = probe.working_dir; folder.starts_with('/');) {
    const std::string prefix = folder == "/" ? std::string() : folder;
    for (const char* file : {"/rust-toolchain", "/rust-toolchain.toml"})
      believed = stamps.add(prefix + file) && believed;
    if (folder == "/") break;
    folder.resize(std::max<std::size_t>(folder.rfind('/'), 1));
  }
  if (!believed) return std::nullopt;
  return std::move(stamps.text());
}

}  // namespace kovra::runtime::process
