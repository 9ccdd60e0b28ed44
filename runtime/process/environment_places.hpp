// What a step's environment makes its tools reach on their own, outside the project, judged right
// before each program of the step starts (runtime/process/surroundings.hpp calls it) with the judge
// of that check (platform/folders/access_judge.hpp):
//   * the program the step starts, where its chain of links leads, hop by hop;
//   * every absolute folder of the PATH the child gets (a folder not made yet by the folder it would
//     be made in; one that cannot be examined counts as one another user may change), and every
//     entry of each: a program by its own owner and access (a folder of root's may hold another
//     user's program, or root's own left open to everyone), a link where it leads (a link in a
//     folder of the user's own may lead to another user's program);
//   * the toolchain's homes in effect: CARGO_HOME, else ~/.cargo, and RUSTUP_HOME, else ~/.rustup
//     (a home that is a link into a shared folder is judged where it leads), and RUSTUP_TOOLCHAIN
//     when it names a path;
//   * HOME when the project lies outside it (tools read their settings there; otherwise it is one
//     of the folders above the project, judged with them).
// What it finds is handed back as a value (surroundings_finding.hpp): the variable and the place,
// what grants the write, and the kind of remedy. Blocking; reads only.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "runtime/process/surroundings_finding.hpp"
#include "runtime/process/tool_settings_files.hpp"

namespace kovra::runtime::process {

struct RunCommand;

// The folders a step's tools take for their homes from `environment` (the block the child gets):
// HOME (else the account's home folder), CARGO_HOME (else ~/.cargo), RUSTUP_HOME (else ~/.rustup) and
// XDG_CONFIG_HOME when absolute (else ~/.config, where git and pnpm read the user's settings), a
// relative one taken from the folder the step runs in; and TMPDIR, the step's temporary folder; empty
// where none is known. With them, the settings files the tools find by rules of their own
// (tool_settings_files.hpp).
struct ToolHomes {
  std::filesystem::path home;
  std::filesystem::path cargo_home;
  std::filesystem::path rustup_home;
  std::filesystem::path config_home;
  std::filesystem::path temp;
  std::vector<ToolSettingsFile> settings_files;
};
ToolHomes tool_homes(const RunCommand& command, std::span<const std::string> environment);

// The first place that `environment` (the block the child gets) and `command` make the tools reach,
// for the project whose real path is `real_root`, that stops the step; nothing when none does.
std::optional<SurroundingsFinding> judge_environment_places(const RunCommand& command,
                                                            std::span<const std::string> environment,
                                                            const std::filesystem::path& real_root,
                                                            platform::folders::PlaceJudge& judge);

}  // namespace kovra::runtime::process
