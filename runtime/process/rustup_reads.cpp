#include "runtime/process/rustup_reads.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "runtime/scan/entry_stamps.hpp"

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

}  // namespace

std::optional<std::string> rustup_reads(const RustupProbe& probe) {
  const std::optional<std::string> home = rustup_home(probe);
  if (!home) return std::nullopt;
  EntryStamps stamps;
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
  for (const std::string& name : EntryStamps::names_in(toolchains)) {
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
