// The words of a refused step (runtime/process/surroundings.hpp, environment_places.hpp): each
// sentence names the place it is about, the part another user may change and why
// (runtime/kinds/open_folder_words), or the part that could not be examined and why, that the tool
// was not started, and what the user can do about it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/kinds/open_folder_words.hpp"
#include "runtime/process/project_tree.hpp"

namespace kovra::runtime::process {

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

// The programs a step of `tool` (of the family `family`) calls by name, as examples for a refusal
// of a folder of PATH ("node, vite" for npm, "cargo, rustc, cc" for cargo); empty when none is known.
std::string_view programs_called_by_name(std::string_view tool, ToolFamily family);

// A folder that the step's environment names (`variable`: PATH, CARGO_HOME, RUSTUP_HOME,
// RUSTUP_TOOLCHAIN or HOME; `value`: the folder as the variable gives it, `real`: where it really is)
// lies in or below a place others may change (or is that place itself), or a part on its way could
// not be examined. `family` chooses the examples of a PATH refusal.
std::string environment_refusal(std::string_view variable, const std::filesystem::path& value,
                                const std::filesystem::path& real, const Refusing& found,
                                std::string_view tool, ToolFamily family = ToolFamily::kNone);

// The same for a toolchain home that the environment leaves to its default (`variable` unset: the
// tools use `folder`, CARGO_HOME's ~/.cargo or RUSTUP_HOME's ~/.rustup).
std::string default_home_refusal(std::string_view variable, const std::filesystem::path& folder,
                                 const std::filesystem::path& real, const Refusing& found,
                                 std::string_view tool);

// A link entry `link` of the PATH folder `folder` leads to `target`, which is, or lies below, a place
// others may change, or could not be examined.
std::string path_link_refusal(const std::filesystem::path& folder, const std::filesystem::path& link,
                              const std::filesystem::path& target, const Refusing& found,
                              std::string_view tool);

// A file `file` of the PATH folder `folder` (a program the step's tools may call by name) is one
// others may change, or could not be examined.
std::string path_file_refusal(const std::filesystem::path& folder, const std::filesystem::path& file,
                              const Refusing& found, std::string_view tool);

// The program the step starts (`program`; `real`: where its links lead) is, or lies below, a place
// others may change, or could not be examined.
std::string program_refusal(const std::filesystem::path& program, const std::filesystem::path& real,
                            const Refusing& found, std::string_view tool);

}  // namespace kovra::runtime::process
