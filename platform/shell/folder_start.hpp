// Where the window's folder dialog opens. Told nothing, GTK's chooser starts on its "Recent" list,
// where no folder is current: the choose button stays disabled until a place is clicked, and a typed
// name has no folder to resolve against. So the dialog always starts in a folder: the parent of the
// folder chosen last in this window (the last project, shown among its siblings), else the user's
// home folder. A pure choice over the file system's current state; the shell asks it on the main
// thread each time the dialog opens.
#pragma once
#include <optional>
#include <string>

namespace kovra::platform::shell {

// The parent of `last_chosen` when that parent is a folder, else `home` when it is one; nothing when
// neither is (the chooser then picks its own start).
std::optional<std::string> folder_dialog_start(const std::optional<std::string>& last_chosen,
                                               const std::string& home);

}  // namespace kovra::platform::shell
