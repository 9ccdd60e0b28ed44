#include "runtime/process/environment_places.hpp"

#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/folders/folders.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/surroundings_words.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

using EnvironmentJudged = std::expected<void, std::string>;

// What the environment block says, by name.
struct EnvironmentWords {
  std::vector<std::string> path;  // PATH's absolute folders, each once, in order
  std::optional<std::string> cargo_home;
  std::optional<std::string> rustup_home;
  std::optional<std::string> rustup_toolchain;
  std::optional<std::string> home;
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
    }
  }
  return words;
}

// A folder a variable gives, taken from the folder the tool runs in when it is relative.
fs::path from_working_dir(const std::string& value, const std::string& working_dir) {
  return value.starts_with('/') ? fs::path(value) : fs::path(working_dir) / value;
}

// Where a place really lies, for the words: as far as it exists.
fs::path real_of(const fs::path& place) {
  std::error_code ignored;
  const fs::path real = fs::weakly_canonical(place, ignored);
  return real.empty() ? place : real;
}

std::optional<Refusing> refusing(const folders::PlaceJudgement& judged) {
  if (!judged) return Refusing(std::unexpected(judged.error()));
  if (!*judged) return std::nullopt;
  return Refusing(**judged);
}

// The program the step starts, unless it lies in the project (the project's own tree is judged
// with it).
EnvironmentJudged judge_program(const RunCommand& command, const fs::path& real_root, std::string_view tool,
                                folders::PlaceJudge& judge) {
  const fs::path program(command.program);
  if (!program.is_absolute()) return {};
  const fs::path root = command.surroundings.project_root.empty()
                            ? fs::path(command.working_dir)
                            : fs::path(command.surroundings.project_root);
  if (path_within(real_root, program) || path_within(root.lexically_normal(), program.lexically_normal()))
    return {};
  auto found = refusing(judge.place(program));
  if (!found) return {};
  return std::unexpected(program_refusal(program, real_of(program), *found, tool));
}

EnvironmentJudged judge_path(const std::vector<std::string>& path, std::string_view tool, ToolFamily family,
                             folders::PlaceJudge& judge) {
  for (const std::string& folder : path) {
    if (auto found = refusing(judge.place(folder)))
      return std::unexpected(environment_refusal("PATH", folder, real_of(folder), *found, tool, family));
  }
  // Every folder passed: each program in one may still be another user's or open to them, and each
  // link in one leads where the folder's judgement does not reach.
  for (const std::string& folder : path) {
    auto entries = judge.entries_in(folder);
    if (!entries) {
      return std::unexpected(environment_refusal("PATH", folder, real_of(folder),
                                                 Refusing(std::unexpected(entries.error())), tool, family));
    }
    if (!*entries) continue;
    const folders::OpenEntryIn& open = **entries;
    const Refusing found = open.found ? Refusing(*open.found) : Refusing(std::unexpected(open.found.error()));
    if (!open.link) return std::unexpected(path_file_refusal(folder, open.entry, found, tool));
    return std::unexpected(path_link_refusal(folder, open.entry, open.leads_to, found, tool));
  }
  return {};
}

// A toolchain home: the variable's folder, or, unset, the tools' default below the home folder.
EnvironmentJudged judge_toolchain_home(std::string_view variable, const std::optional<std::string>& value,
                                       std::string_view default_name, const std::optional<std::string>& home,
                                       const std::string& working_dir, std::string_view tool,
                                       folders::PlaceJudge& judge) {
  if (value) {
    const fs::path folder = from_working_dir(*value, working_dir);
    if (auto found = refusing(judge.place(folder)))
      return std::unexpected(environment_refusal(variable, *value, real_of(folder), *found, tool));
    return {};
  }
  if (!home || !home->starts_with('/')) return {};
  const fs::path folder = fs::path(*home) / std::string(default_name);
  if (auto found = refusing(judge.place(folder)))
    return std::unexpected(default_home_refusal(variable, folder, real_of(folder), *found, tool));
  return {};
}

}  // namespace

std::expected<void, std::string> judge_environment_places(const RunCommand& command,
                                                          std::span<const std::string> environment,
                                                          const fs::path& real_root, std::string_view tool,
                                                          folders::PlaceJudge& judge) {
  const EnvironmentWords words = words_of(environment);
  if (auto judged = judge_program(command, real_root, tool, judge); !judged) return judged;
  if (auto judged = judge_path(words.path, tool, command.surroundings.family, judge); !judged) return judged;
  // The tools fall back on the account's home folder when HOME is not set.
  const std::optional<std::string> home = words.home ? words.home : folders::home_folder();
  if (auto judged = judge_toolchain_home("CARGO_HOME", words.cargo_home, ".cargo", home, command.working_dir,
                                         tool, judge);
      !judged)
    return judged;
  if (auto judged = judge_toolchain_home("RUSTUP_HOME", words.rustup_home, ".rustup", home,
                                         command.working_dir, tool, judge);
      !judged)
    return judged;
  // rustup takes a toolchain name with a path separator for the folder of a toolchain.
  if (words.rustup_toolchain && words.rustup_toolchain->find('/') != std::string::npos) {
    const fs::path folder = from_working_dir(*words.rustup_toolchain, command.working_dir);
    if (auto found = refusing(judge.place(folder)))
      return std::unexpected(
          environment_refusal("RUSTUP_TOOLCHAIN", *words.rustup_toolchain, real_of(folder), *found, tool));
  }
  if (words.home) {
    // Otherwise it is one of the folders above the project, judged with them; its written form is
    // looked at first, which spares the real path's look-ups at every start where it is the real one.
    const fs::path folder = from_working_dir(*words.home, command.working_dir).lexically_normal();
    if (!path_within(folder, real_root) && !path_within(real_of(folder), real_root)) {
      if (auto found = refusing(judge.place(folder)))
        return std::unexpected(environment_refusal("HOME", *words.home, real_of(folder), *found, tool));
    }
  }
  return {};
}

}  // namespace kovra::runtime::process
