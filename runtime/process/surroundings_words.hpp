// The words of a refused step (runtime/process/surroundings.hpp): each sentence names the place it
// is about, the folder another user may change and why (open_folder_words), or the folder whose
// access could not be read, that the tool was not started, and what the user can do about it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"

namespace kovra::runtime::process {

// What the judgement of a place found that refuses the step: the nearest folder others may change,
// with why, or the folder whose access could not be read.
using Refusing = std::expected<platform::folders::OpenFolder, platform::folders::FolderLookFailure>;

// A path of the machine, quoted whole: the user needs all of it to find the place.
std::string shown_path(const std::filesystem::path& path);

// The project folder whose real path is `real_root`, or a folder above it, that others may change.
std::string project_refusal(const std::filesystem::path& real_root, const Refusing& found,
                            std::string_view tool);

// A folder of the project's own node_modules (or on the way to one) that others may change;
// `project` is the root as the step names it, for the remedy.
std::string module_folder_refusal(const Refusing& found, const std::filesystem::path& project,
                                  std::string_view tool);

// A link of the project's own node_modules that leads to `target`, which lies in or below a folder
// others may change (or is that folder or file itself).
std::string link_refusal(const std::filesystem::path& link, const std::filesystem::path& target,
                         const Refusing& found, std::string_view tool);

// A folder that the step's environment names (`variable`: PATH, CARGO_HOME, RUSTUP_HOME or HOME;
// `value`: the folder as the variable gives it, `real`: where it really is) lies in or below a folder
// others may change (or is that folder itself).
std::string environment_refusal(std::string_view variable, const std::filesystem::path& value,
                                const std::filesystem::path& real, const Refusing& found,
                                std::string_view tool);

}  // namespace kovra::runtime::process
