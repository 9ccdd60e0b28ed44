/*
 * Turns the user's choice of a file into an input id and a display name, keeping the full path in
 * the registry's table. The command handler wraps the app's dialog in a picker; pick_runtime_input
 * then takes the activity slot, finds the project root and waits for the dialog on the pool. Only
 * a chosen path is resolved, checked and stored, so a cancelled dialog or an unusable file leaves
 * the project's earlier choice in place.
 */
#include "app/runs/input_picker.hpp"

#include <filesystem>
#include <system_error>

#include "app/dispatcher.hpp"
#include "app/runs/project_description.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"

namespace kovra::app {
namespace {

// The canonical path of a regular file: links resolved, then the file itself looked at.
std::expected<std::filesystem::path, std::string> canonical_input_file(const std::string& chosen) {
  std::error_code error;
  // Fails unless the whole path exists; the error_code form reports that as a value instead of
  // throwing.
  std::filesystem::path canonical = std::filesystem::canonical(chosen, error);
  if (error) return std::unexpected(std::string(kInputNotFound));
  // Turns away directories and devices, and also a file that vanished since the line above.
  if (!std::filesystem::is_regular_file(canonical, error) || error)
    return std::unexpected(std::string(kInputNotAFile));
  return canonical;
}

}  // namespace

platform::shell::OpenFilesDialog input_file_dialog(const std::string& root) {
  platform::shell::OpenFilesDialog dialog;
  dialog.title = std::string(kPickInputTitle);
  dialog.folder = root;
  dialog.multiple = false;
  return dialog;
}

std::expected<std::optional<std::string>, std::string> pick_input_file(const std::string& root, bool fixture,
                                                                       const InputFilePicker& pick) {
  // Existence is not checked here; canonical_input_file does that for both modes.
  if (fixture) return (std::filesystem::path(root) / kFixtureInputName).string();
  auto chosen = pick(input_file_dialog(root));
  if (!chosen) return std::unexpected(std::string(kPickInputFailed));
  // An empty list counts as cancelled, so front() below has an element.
  if (!*chosen || (*chosen)->empty()) return std::optional<std::string>{};
  return std::optional<std::string>((*chosen)->front());
}

std::expected<std::string, std::string> remember_picked_input(Runs& runs, std::string_view project_id,
                                                              std::string path) {
  std::string id = core::new_uuid_v4();
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  auto& table = (*data)->picked_inputs;
  // Dropping comes before counting so that a full table can still replace a choice: 8 entries, one
  // of them this project's, become 7 and then 8 again. For a ninth project nothing is dropped and
  // the refusal leaves the table as it was.
  std::erase_if(table, [project_id](const auto& entry) { return entry.second.project_id == project_id; });
  if (table.size() >= kMaxPickedInputs) return std::unexpected(std::string(kInputTableFull));
  table.emplace(id, RunInputEntry{std::string(project_id), std::move(path)});
  return id;
}

std::expected<std::optional<runtime::runs::PickedRunInput>, std::string> pick_runtime_input(
    const InputPickerStates& states, std::string_view project_id, const InputFilePicker& pick) {
  // Named so that it lives until the function returns, past the dialog and the table update.
  const ActivityGuard activity = KOVRA_TRY(begin_activity(states.activity, kActivityPickInput));
  const std::string root = KOVRA_TRY(copy_open_project(states.projects, project_id)).root;

  auto chosen = core::wait_on_pool(states.pool, [&] { return pick_input_file(root, states.fixture, pick); });
  // The outer failure is the pool's; the picker's own failure or cancellation is unwrapped next.
  if (!chosen) return std::unexpected(std::string(kPickInputFailed));
  const std::optional<std::string> path = KOVRA_TRY(std::move(*chosen));
  if (!path) return std::optional<runtime::runs::PickedRunInput>{};

  const std::filesystem::path canonical = KOVRA_TRY(canonical_input_file(*path));
  // Lossy decoding affects the shown name only; the table gets the path undecoded.
  std::string name = core::utf8_decode_lossy(canonical.filename().native());
  std::string id = KOVRA_TRY(remember_picked_input(states.runs, project_id, canonical.string()));
  return runtime::runs::PickedRunInput{std::move(id), std::move(name)};
}

void register_input_picker_command(Dispatcher& dispatcher) {
  dispatcher.add("pick_runtime_input", [](CommandCall& call) -> CommandResult {
    const std::string project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    AppStates& states = call.states();
    AppHandle& app = call.app();
    const InputFilePicker picker = [&app](const platform::shell::OpenFilesDialog& dialog) {
      return app.pick_files(dialog, core::CancellationToken());
    };
    // Without an Api state this is false, so the real dialog is used.
    const bool fixture = states.api && states.api->fixture;
    auto picked =
        pick_runtime_input({*states.projects, *states.runs, states.activity, fixture}, project_id, picker);
    if (!picked) return std::unexpected(CommandError(std::move(picked.error())));
    return runtime::runs::picked_input_to_value(*picked);
  });
}

}  // namespace kovra::app
