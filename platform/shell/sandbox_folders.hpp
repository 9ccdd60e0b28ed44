// What WebKit's sandbox leaves in the user's runtime folder, removed when the window's loop ends.
// Each web process WebKit starts under bubblewrap gets a folder "<runtime>/.flatpak/webkit-<pid>-<n>"
// (pid: this program's) holding its "bwrapinfo.json", so that the desktop portal can tell which
// sandbox asks. WebKit never removes these, so every start of the window left two behind. The shell
// removes those named after its own process once nothing can start a web process any more; every
// other entry (another program's, a link, a name of another shape) is left as it is.
#pragma once
#include <sys/types.h>

#include <string>

namespace kovra::platform::shell {

// Main thread, after the loop has ended. Removes "<runtime_dir>/.flatpak/webkit-<pid>-<digits>"
// folders with the files in them; quietly does nothing where something is missing or refuses.
void remove_own_sandbox_folders(const std::string& runtime_dir, pid_t pid);

}  // namespace kovra::platform::shell
