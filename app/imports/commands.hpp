// The import and export commands of the page's bridge: export_raw_project, import_raw_project and
// import_memory_note, each run as a task with the window's dialogs.
#pragma once

namespace kovra::app {

class Dispatcher;

void register_import_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
