// The words of a refused step (runtime/process/surroundings.hpp): the one sentence a user reads for
// what the check found (surroundings_finding.hpp). It names the place the finding is about, the part
// another user may change and why (runtime/kinds/open_folder_words), or the part that could not be
// examined and why, says that the tool was not started, and what the user can do about it. Every name
// from the file system or the account database in it is shown with its control characters escaped.
#pragma once
#include <string>
#include <string_view>

#include "runtime/kinds/command.hpp"
#include "runtime/process/surroundings_finding.hpp"

namespace kovra::runtime::process {

// The refusal for `finding`, naming `tool` (the step's word for its tool, or what the panel says is
// not started) as not started; `family` chooses the examples of programs a refusal of a PATH folder
// gives ("node, vite" for npm, "cargo, rustc, cc" for cargo).
std::string refusal_text(const SurroundingsFinding& finding, std::string_view tool,
                         ToolFamily family = ToolFamily::kNone);

}  // namespace kovra::runtime::process
