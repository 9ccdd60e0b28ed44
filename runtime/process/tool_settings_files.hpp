// The settings files a step's tools find by rules of their own rather than in a folder of the table
// of tool places (tool_places.hpp), named from the step's environment block and the user's settings:
//   * npm's global settings (its "globalconfig"): <prefix>/etc/npmrc for the prefix the user's
//     ~/.npmrc or the environment names (prefix=~/.local, as guides advise for installing without
//     root), and for npm's built-in one, the folder above the bin folder of the node the step finds
//     on PATH (npm and pnpm run on that node); and the file the environment or ~/.npmrc names as
//     globalconfig. npm expands "~/" and ${VARIABLE} in those values and takes a relative one from
//     the folder it runs in;
//   * git's system settings, <prefix>/etc/gitconfig, when the git the step finds on PATH lies in a
//     prefix of its own (a git built into ~/.local or /opt); the system's git in /usr reads
//     /etc/gitconfig, root's.
// Each is judged as the place it is (tool_places.cpp). A name the project's own files or scripts give
// later (a project's .npmrc, `git -c include.path=...`) is not known here: that is the project's own
// code. Blocking; reads ~/.npmrc and looks programs up on PATH, nothing else.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process/surroundings_finding.hpp"

namespace kovra::runtime::process {

struct ToolSettingsFile {
  std::filesystem::path file;
  ToolReading reading = ToolReading::kNone;
};

// The files, each once, for a step whose programs get `environment`, whose home folder is `home`
// (empty: none known) and which runs in `working_dir`.
std::vector<ToolSettingsFile> tool_settings_files(std::span<const std::string> environment,
                                                  const std::filesystem::path& home,
                                                  const std::string& working_dir);

// The value npm takes for the top-level `key` of a settings file's text: the last line that sets it
// before any [section], quotes taken off, ${NAME} replaced by NAME's value in `environment` (left as
// written when it has none; ${NAME?} then empty). Nothing when no line sets it.
std::optional<std::string> npmrc_value(std::string_view text, std::string_view key,
                                       std::span<const std::string> environment);

}  // namespace kovra::runtime::process
