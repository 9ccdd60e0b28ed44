// The health workspaces at the application's exit: the process ends without tearing its states
// down, so the folders that the Project Space records keep cached for their next check are removed
// here, before the process ends.
#pragma once

namespace kovra::app {

struct AppStates;

// Drops the cached workspace of the open Project Space and of every Project Space record that a
// cached or applied proposal still holds, which deletes their folders. A workspace in use by a
// check stays; the ordered exit lets no check run by then. Locks Plans, then Projects, then each
// slot, one at a time.
void remove_health_workspaces_at_exit(AppStates& states);

}  // namespace kovra::app
