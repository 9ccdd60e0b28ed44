// The words of a refused step (runtime/process/surroundings.hpp): each sentence names the place it
// is about, the folder another user may change and why (open_folder_words), or the folder whose
// access could not be read, that the tool was not started, and what the user can do about it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "runtime/process/project_tree.hpp"

namespace kovra::runtime::process {

// What the judgement of a place found that refuses the step: the nearest folder others may change,
// with why, or the folder whose access could not be read.
using Refusing = std::expected<platform::folders::OpenFolder, platform::folders::FolderLookFailure>;

// A path of the machine, quoted whole: the user needs all of it to find the place.
std::string shown_path(const std::filesystem::path& path);

// The project folder whose real path is `real_root`, or a folder above it, that others may change.
std::string project_refusal(const std::filesystem::path& real_root, const Refusing& found,
                            std::string_view tool);

// An entry of the project's own tree (a folder, a file or a link, named as the step names the project)
// that others may change, or whose access could not be read; `in_modules` when it lies in a
// node_modules, which a new install can make again; `project` is the root as the step names it, for
// the remedy.
std::string tree_entry_refusal(const Refusing& found, TreeEntryKind kind, bool in_modules,
                               const std::filesystem::path& project, std::string_view tool);

// An entry of the node_modules of a folder above the project that others may change.
std::string above_entry_refusal(const Refusing& found, TreeEntryKind kind, std::string_view tool);

// A link that leads to `target`, which lies in or below a folder others may change (or is that folder
// or file itself), or whose way passes through a link of another user's.
std::string link_refusal(const std::filesystem::path& link, const std::filesystem::path& target,
                         const Refusing& found, std::string_view tool);

// A link that leads to the folder `target`, which holds a folder or file others may change (a linked
// package's own node_modules).
std::string link_holds_refusal(const std::filesystem::path& link, const std::filesystem::path& target,
                               const Refusing& found, std::string_view tool);

// A folder that the step's environment names (`variable`: PATH, CARGO_HOME, RUSTUP_HOME or HOME;
// `value`: the folder as the variable gives it, `real`: where it really is) lies in or below a folder
// others may change (or is that folder itself).
std::string environment_refusal(std::string_view variable, const std::filesystem::path& value,
                                const std::filesystem::path& real, const Refusing& found,
                                std::string_view tool);

}  // namespace kovra::runtime::process
