// What the tools of each kind read on their own around the project besides its tree, judged right
// before each program of a step starts (runtime/process/surroundings.hpp calls it) with the judge of
// that check (platform/folders/access_judge.hpp):
//   * the settings files of every folder above the project's real path, and of the .cargo folder each
//     one holds (cargo reads the config.toml of every ancestor; npm, pnpm and yarn their workspace
//     root's files; rustup the nearest rust-toolchain.toml): each folder's files and links to files,
//     whatever their names, as no list of names could be complete;
//   * below the home folder, the config folder and the toolchain homes, the places of one table
//     (kToolPlaces in the source: which tools read them and how): the home folder's own settings
//     files, CARGO_HOME's and RUSTUP_HOME's, pnpm's and git's, the folders cargo finds programs in,
//     Node's global folders of modules, the user's Python site packages and the installed toolchains;
//   * the settings files the tools find by rules of their own (tool_settings_files.hpp: npm's global
//     settings, the system settings of a git in a prefix of its own), each as a place;
//   * the step's temporary folder (TMPDIR), where tools keep code they run again at a later press.
// A folder of settings or programs is judged by its entries (every file by its own owner and access,
// every link where it leads) and by its way (place()); a folder of modules, whose files the tools load
// from any depth, is handed back to be walked as the project's tree is. What is found is handed back
// as a value (surroundings_finding.hpp). Blocking; reads only.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "runtime/process/environment_places.hpp"
#include "runtime/process/surroundings_finding.hpp"

namespace kovra::runtime::process {

// A folder whose whole tree the tools read on their own, to be walked as the project's tree is.
struct ToolTree {
  std::filesystem::path folder;  // its real path
  ToolReading reading = ToolReading::kNone;
};

struct ToolPlacesJudged {
  std::optional<SurroundingsFinding> found;  // the first place that stops the step
  std::vector<ToolTree> trees;               // when none does: the trees to walk
};

// The places the tools read around the project whose real path is `real_root`, with the homes the
// step's environment gives them.
ToolPlacesJudged judge_tool_places(const std::filesystem::path& real_root, const ToolHomes& homes,
                                   platform::folders::PlaceJudge& judge);

}  // namespace kovra::runtime::process
