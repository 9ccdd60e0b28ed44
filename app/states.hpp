// The managed states of one run, each created once and handed to commands by reference, and the
// application handle through which commands reach the window.
//
// The handle stands below every family and names none of their headers: the states are declared
// here and built in assembly.cpp, the one place that knows every family. A subsystem that brings a
// state adds one member here, its construction there (and, if the ordered exit must wait for it,
// one entry in exit_steps() in shutdown.cpp). A module that reaches a state through the handle
// includes that family's header itself.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "platform/shell/confirm_dialog.hpp"
#include "platform/shell/file_dialogs.hpp"

namespace kovra::app {

class Api;
struct Projects;
class Sources;
class Plans;
struct Drafts;
struct Outputs;
class Runs;
struct Streams;

// The self-test settings, built from the command line before the window exists and never changed,
// so read without a lock from any thread. All absent (and the flag clear) in the normal and the
// probe modes.
struct Smoke {
  std::optional<std::uint64_t> soak_seconds;
  std::optional<std::string> report_path;  // present in every self-test mode
  std::optional<std::string> fixture_origin;
  std::optional<std::string> case_name;  // "health", "success" or "compile-error"
  bool runtime_smoke = false;
};

// The arguments of the two probe modes, handed to the setup step.
struct ProbeArgs {
  std::string question_file;
  std::string report_file;
  bool cadence = false;
};

// Every member but api holds a fresh state from construction on.
struct AppStates {
  AppStates();

  Smoke smoke;
  std::shared_ptr<Activity> activity = std::make_shared<Activity>();
  // The server connection; built by the setup step, before the first command arrives.
  std::shared_ptr<Api> api;
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Sources> sources;
  std::shared_ptr<Plans> plans;
  std::shared_ptr<Drafts> drafts;
  std::shared_ptr<Outputs> outputs;
  std::shared_ptr<Runs> runs;
  // The live fixture stream of a self-test.
  std::shared_ptr<Streams> streams;
};

// What commands may ask of the application itself. The running program hands them the window
// shell; tests of command bodies hand them a recording one.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Ends the event loop and then the process with code.
  virtual void exit(int code) = 0;
  virtual void emit(std::string_view event, const core::Json& payload) = 0;
  // An event whose payload keeps its members in the order given; a handle without it sends the
  // same members through emit.
  virtual void emit_ordered(std::string_view event, const core::OrderedJson& payload);
  virtual void hide_window() = 0;
  // The folder dialog; nullopt when cancelled.
  virtual std::optional<std::string> pick_folder(const std::string& title,
                                                 const core::CancellationToken& token) = 0;
  // The open-file dialog (nullopt when cancelled), the clipboard's file URIs (empty when it holds no
  // file list) and the Save As dialog (the chosen path, nullopt when cancelled). A dialog or clipboard
  // that could not answer is a failure value saying why; the commands turn it into their own message.
  // A handle without them (most tests) answers every call with that failure.
  virtual std::expected<std::optional<std::vector<std::string>>, std::string> pick_files(
      const platform::shell::OpenFilesDialog& dialog, const core::CancellationToken& token);
  virtual std::expected<std::vector<std::string>, std::string> clipboard_file_uris(
      const core::CancellationToken& token);
  virtual std::expected<std::optional<platform::shell::SavedFile>, std::string> pick_save_file(
      const platform::shell::SaveFileDialog& dialog, const core::CancellationToken& token);
  // The warning confirmation of a run: true for Yes, false for No or a closed dialog; a failure when
  // it could not be shown (a handle without it answers every call so).
  virtual std::expected<bool, std::string> confirm(const platform::shell::ConfirmDialog& dialog,
                                                   const core::CancellationToken& token);
  // Opens a web address in the user's default browser: nothing when the desktop started a handler
  // for it, else what the desktop reported. A handle without a browser (most tests) says so.
  virtual std::expected<void, std::string> open_in_browser(const std::string& url);
};

}  // namespace kovra::app
