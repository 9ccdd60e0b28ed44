/*
 * Connects the window's commands for raw projects and memory notes to the functions that do the
 * work. Each handler takes the shared states from the call, wraps the window's dialogs as
 * callables, runs its function and turns the result into a command reply or a CommandError. The
 * handlers capture nothing and keep nothing between calls.
 */
#include "app/imports/commands.hpp"

#include <utility>

#include "app/dispatcher.hpp"
#include "app/imports/memory_note.hpp"
#include "app/imports/raw_export.hpp"
#include "app/imports/raw_import.hpp"

namespace kovra::app {
namespace {

// The open-file dialog of the window, for one command call.
auto file_picker(AppHandle& app) {
  // Holds the app handle by reference, so the returned picker must not outlive it.
  return [&app](const platform::shell::OpenFilesDialog& dialog) {
    // The token is created here and shared with nobody, so no other code can cancel the dialog
    // through it.
    return app.pick_files(dialog, core::CancellationToken());
  };
}

}  // namespace

void register_import_commands(Dispatcher& dispatcher) {
  dispatcher.add("export_raw_project", [](CommandCall& call) -> CommandResult {
    auto project_id = call.arg<std::string>("projectId");
    // A bad argument ends the command before any state is touched or dialog shown.
    if (!project_id) return std::unexpected(CommandError(project_id.error()));
    AppStates& s = call.states();
    AppHandle& app = call.app();
    SavePicker picker = [&app](const platform::shell::SaveFileDialog& dialog) {
      return app.pick_save_file(dialog, core::CancellationToken());
    };
    auto reply = export_raw_project(ExportStates{*s.projects, s.api, s.activity}, *project_id, picker);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return core::OrderedJson(std::move(*reply));
  });
  dispatcher.add("import_raw_project", [](CommandCall& call) -> CommandResult {
    AppStates& s = call.states();
    AppHandle& app = call.app();
    // Both callables refer to the local app reference's target and are built anew for each call.
    ImportDialogs dialogs{file_picker(app), [&app](const std::string& title) {
                            return app.pick_folder(title, core::CancellationToken());
                          }};
    auto reply = import_raw_project(
        ImportStates{*s.projects, s.api, s.activity, *s.plans, *s.sources, *s.runs}, dialogs);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return core::OrderedJson(std::move(*reply));
  });
  dispatcher.add("import_memory_note", [](CommandCall& call) -> CommandResult {
    AppStates& s = call.states();
    auto reply = import_memory_note(NoteImportStates{*s.projects, s.api, s.activity, *s.plans, *s.sources},
                                    file_picker(call.app()));
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return core::OrderedJson(std::move(*reply));
  });
}

}  // namespace kovra::app
