#include "runtime/process/environment_places.hpp"

#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/folders/folders.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/command.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

// What the environment block says, by name.
struct EnvironmentWords {
  std::vector<std::string> path;  // PATH's absolute folders, each once, in order
  std::optional<std::string> cargo_home;
  std::optional<std::string> rustup_home;
  std::optional<std::string> rustup_toolchain;
  std::optional<std::string> home;
  std::optional<std::string> config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> temp;         // TMPDIR
};

EnvironmentWords words_of(std::span<const std::string> environment) {
  EnvironmentWords words;
  std::unordered_set<std::string_view> seen;
  for (const std::string& entry : environment) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    if (name == "PATH") {
      for (;;) {
        const std::size_t colon = value.find(':');
        const std::string_view folder = value.substr(0, colon);
        // Only absolute folders reach a child (environment.hpp).
        if (folder.starts_with('/') && seen.insert(folder).second) words.path.emplace_back(folder);
        if (colon == std::string_view::npos) break;
        value.remove_prefix(colon + 1);
      }
    } else if (name == "CARGO_HOME" && !value.empty()) {
      words.cargo_home = std::string(value);
    } else if (name == "RUSTUP_HOME" && !value.empty()) {
      words.rustup_home = std::string(value);
    } else if (name == "RUSTUP_TOOLCHAIN" && !value.empty()) {
      words.rustup_toolchain = std::string(value);
    } else if (name == "HOME" && !value.empty()) {
      words.home = std::string(value);
    } else if (name == "XDG_CONFIG_HOME" && value.starts_with('/')) {
      // The tools pass over a relative one, as the XDG rules say.
      words.config_home = std::string(value);
    } else if (name == "TMPDIR" && !value.empty()) {
      words.temp = std::string(value);
    }
  }
  return words;
}

// A folder a variable gives, taken from the folder the tool runs in when it is relative.
fs::path from_working_dir(const std::string& value, const std::string& working_dir) {
  return value.starts_with('/') ? fs::path(value) : fs::path(working_dir) / value;
}

using Found = std::optional<SurroundingsFinding>;

// The program the step starts, unless it lies in the project (the project's own tree is judged
// with it).
Found judge_program(const RunCommand& command, const fs::path& real_root, folders::PlaceJudge& judge) {
  const fs::path program(command.program);
  if (!program.is_absolute()) return std::nullopt;
  const fs::path root = command.surroundings.project_root.empty()
                            ? fs::path(command.working_dir)
                            : fs::path(command.surroundings.project_root);
  if (path_within(real_root, program) || path_within(root.lexically_normal(), program.lexically_normal()))
    return std::nullopt;
  auto found = refusing_part(judge.place(program));
  if (!found) return std::nullopt;
  return SurroundingsFinding{.at = FoundAt::kProgram,
                             .place = program,
                             .target = real_path_of(program),
                             .found = std::move(*found),
                             .remedy = Remedy::kInstallProgram};
}

// What to do about an entry of a PATH folder, by what grants the write: a link is removed; another
// user's program is removed (by the administrator where the user may not), a program of the user's
// own or of root's opened by its mode or ACL has the write of others taken off it, by the user or the
// administrator; or the folder is taken out of PATH.
Remedy path_entry_remedy(const SurroundingsFinding& finding, bool link) {
  if (link) return Remedy::kRemoveLinkOrPath;
  const Refusing& found = finding.found;
  if (!found || found->why.who == folders::OpenTo::kAnotherOwner) return Remedy::kRemoveFileOrPath;
  return owned_by_self(finding.entry) ? Remedy::kCloseProgramOrPath : Remedy::kAdminCloseProgramOrPath;
}

Found judge_path(const std::vector<std::string>& path, folders::PlaceJudge& judge) {
  const auto path_folder = [](const std::string& folder, Refusing found) {
    return SurroundingsFinding{.at = FoundAt::kPathFolder,
                               .place = folder,
                               .target = real_path_of(folder),
                               .found = std::move(found),
                               .remedy = Remedy::kTakeOutOfPath};
  };
  for (const std::string& folder : path) {
    if (auto found = refusing_part(judge.place(folder))) return path_folder(folder, std::move(*found));
  }
  // Every folder passed: each program in one may still be another user's or open to them, and each
  // link in one leads where the folder's judgement does not reach.
  for (const std::string& folder : path) {
    auto entries = judge.entries_in(folder);
    if (!entries) return path_folder(folder, std::unexpected(entries.error()));
    if (!*entries) continue;
    const folders::OpenEntryIn& open = **entries;
    SurroundingsFinding finding{
        .at = open.link ? FoundAt::kPathLink : FoundAt::kPathFile,
        .place = folder,
        .target = open.leads_to,
        .entry = open.entry,
        .found = open.found ? Refusing(*open.found) : Refusing(std::unexpected(open.found.error()))};
    finding.remedy = path_entry_remedy(finding, open.link);
    return finding;
  }
  return std::nullopt;
}

// A toolchain home: the variable's folder, or, unset, the tools' default below the home folder.
Found judge_toolchain_home(std::string_view variable, const std::optional<std::string>& value,
                           std::string_view default_name, const std::optional<std::string>& home,
                           const std::string& working_dir, folders::PlaceJudge& judge) {
  if (value) {
    const fs::path folder = from_working_dir(*value, working_dir);
    if (auto found = refusing_part(judge.place(folder)))
      return SurroundingsFinding{.at = FoundAt::kVariableFolder,
                                 .place = *value,
                                 .target = real_path_of(folder),
                                 .variable = std::string(variable),
                                 .found = std::move(*found),
                                 .remedy = Remedy::kSetVariable};
    return std::nullopt;
  }
  if (!home || !home->starts_with('/')) return std::nullopt;
  const fs::path folder = fs::path(*home) / std::string(default_name);
  if (auto found = refusing_part(judge.place(folder)))
    return SurroundingsFinding{.at = FoundAt::kDefaultHome,
                               .place = folder,
                               .target = real_path_of(folder),
                               .variable = std::string(variable),
                               .found = std::move(*found),
                               .remedy = Remedy::kSetVariableOrOwnFolder};
  return std::nullopt;
}

// A folder a variable names, judged as a place.
Found judge_variable_folder(std::string_view variable, const std::string& value, const fs::path& folder,
                            folders::PlaceJudge& judge) {
  auto found = refusing_part(judge.place(folder));
  if (!found) return std::nullopt;
  return SurroundingsFinding{.at = FoundAt::kVariableFolder,
                             .place = value,
                             .target = real_path_of(folder),
                             .variable = std::string(variable),
                             .found = std::move(*found),
                             .remedy = Remedy::kSetVariable};
}

}  // namespace

ToolHomes tool_homes(const RunCommand& command, std::span<const std::string> environment) {
  const EnvironmentWords words = words_of(environment);
  // The tools fall back on the account's home folder when HOME is not set.
  const std::optional<std::string> home = words.home ? words.home : folders::home_folder();
  ToolHomes homes;
  const auto absolute = [&](const std::string& value) {
    return from_working_dir(value, command.working_dir).lexically_normal();
  };
  if (home && !home->empty()) homes.home = absolute(*home);
  if (words.cargo_home) {
    homes.cargo_home = absolute(*words.cargo_home);
  } else if (home && home->starts_with('/')) {
    homes.cargo_home = fs::path(*home) / ".cargo";
  }
  if (words.rustup_home) {
    homes.rustup_home = absolute(*words.rustup_home);
  } else if (home && home->starts_with('/')) {
    homes.rustup_home = fs::path(*home) / ".rustup";
  }
  if (words.config_home) {
    homes.config_home = fs::path(*words.config_home).lexically_normal();
  } else if (home && home->starts_with('/')) {
    homes.config_home = fs::path(*home) / ".config";
  }
  if (words.temp) homes.temp = absolute(*words.temp);
  homes.settings_files = tool_settings_files(environment, homes.home, command.working_dir);
  return homes;
}

std::optional<SurroundingsFinding> judge_environment_places(const RunCommand& command,
                                                            std::span<const std::string> environment,
                                                            const fs::path& real_root,
                                                            folders::PlaceJudge& judge) {
  const EnvironmentWords words = words_of(environment);
  if (Found found = judge_program(command, real_root, judge)) return found;
  if (Found found = judge_path(words.path, judge)) return found;
  // The tools fall back on the account's home folder when HOME is not set.
  const std::optional<std::string> home = words.home ? words.home : folders::home_folder();
  if (Found found =
          judge_toolchain_home("CARGO_HOME", words.cargo_home, ".cargo", home, command.working_dir, judge))
    return found;
  if (Found found =
          judge_toolchain_home("RUSTUP_HOME", words.rustup_home, ".rustup", home, command.working_dir, judge))
    return found;
  // rustup takes a toolchain name with a path separator for the folder of a toolchain.
  if (words.rustup_toolchain && words.rustup_toolchain->find('/') != std::string::npos) {
    const fs::path folder = from_working_dir(*words.rustup_toolchain, command.working_dir);
    if (Found found = judge_variable_folder("RUSTUP_TOOLCHAIN", *words.rustup_toolchain, folder, judge))
      return found;
  }
  if (words.home) {
    // Otherwise it is one of the folders above the project, judged with them; its written form is
    // looked at first, which spares the real path's look-ups at every start where it is the real one.
    const fs::path folder = from_working_dir(*words.home, command.working_dir).lexically_normal();
    const auto real = judge.resolved(folder);
    const fs::path real_folder = real && *real ? (*real)->real : folder;
    if (!path_within(folder, real_root) && !path_within(real_folder, real_root)) {
      if (Found found = judge_variable_folder("HOME", *words.home, folder, judge)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace kovra::runtime::process
