// The application's one window: a GTK window holding a WebKit web view that shows the front end
// from the embedded assets, and the bridge between that page and the native side (commands with one
// reply each, ordered per-call channels, named events).
//
// Threads: create() and run() belong to the main thread. Shell::emit, Shell::exit,
// Shell::hide_window and the dialogs may be used from any thread; they hand their GTK work to the
// main loop. Replies and channels of calls are in page_link.hpp.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/bridge_message.hpp"
#include "platform/shell/confirm_dialog.hpp"
#include "platform/shell/file_dialogs.hpp"
#include "platform/shell/page_link.hpp"
#include "platform/shell/question.hpp"

namespace kovra::platform::shell {

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::uint32_t background_rgb = 0x000000;
};

struct ShellConfig {
  std::string identifier;
  WindowSettings window;
  std::string start_path = "/index.html";
  std::string content_security_policy;  // sent with every HTML page
  AssetTable assets;
  bool sandbox = true;
  // Where the page's local storage lives, created 0700; none keeps it in memory only (tests).
  std::optional<std::string> data_dir;
  // The bound of one call's argument text (bridge_message.hpp); tests make it small.
  std::size_t max_call_bytes = kMaxCallBytes;

  // What the end-to-end tests of the real program set; the program itself leaves them empty.
  struct TestHooks {
    // A script run in the page before the page's own scripts (the tests' page driver).
    std::string page_script;
    // The page's console messages, script errors and policy reports among them, go to standard output.
    bool console_to_stdout = false;
    // The folder that the folder dialog answers with, without showing itself.
    std::optional<std::string> picked_folder;
    // The files that the open-file dialog answers with, without showing itself.
    std::optional<std::vector<std::string>> picked_files;
    // The path that the Save As dialog answers with, without showing itself.
    std::optional<std::string> saved_file;
    // The answer the warning confirmation gives, without showing itself (true: Yes).
    std::optional<bool> confirmed;
    // Web addresses are written to standard output as "KOVRA-E2E browser <address>" instead of
    // being opened, so a test never starts the user's browser.
    bool browser_to_stdout = false;
    // With browser_to_stdout: each address is written and then reported as not opened, as on a
    // desktop that has no browser.
    bool browser_unavailable = false;
  };
  TestHooks test_hooks;
};

struct ShellHandlers {
  // Runs once when the main loop is ready, before the page is loaded. A failure ends run() with
  // exit code 101 after writing the message.
  std::function<std::expected<void, std::string>()> setup;
  // Takes a call; false means no such command, and the page gets "Command <name> not found".
  std::function<bool(Invocation&)> invoke;
  // The window's close button; the window stays open (without a handler it closes at once).
  std::function<void()> close_requested;
  // Files dropped on the window, as local paths.
  std::function<void(std::vector<std::string>)> files_dropped;
};

class Shell {
 public:
  // Initialises GTK and builds the hidden window; fails when no display can be opened.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window, runs setup, loads the page and runs the main loop until exit(); returns the
  // exit code. Main thread only.
  int run(ShellHandlers handlers);

  // Sends a named event with its payload to every listener of the page. Any thread.
  void emit(std::string_view event, const core::Json& payload);
  // The same with the payload's members in the order given.
  void emit(std::string_view event, const core::OrderedJson& payload);
  // Sends an event and tells, on the main thread, whether a listener of the page took it: false at
  // once when no page is alive (its process ended, or none has loaded yet), false when the page has
  // no listener for it, false when the page does not answer within a few seconds (hung). Any thread.
  void emit_heard(std::string_view event, const core::Json& payload, std::function<void(bool heard)> done);
  // The native side's own question and notice over the window (question.hpp). Any thread; the
  // answer comes on the main thread.
  void ask(Question question, std::function<void(bool yes)> answered);
  void tell(std::string title, std::string text);
  // Ends the main loop; run() then returns code. Any thread. Before or after the loop runs, the
  // process ends at once with that code.
  void exit(int code);
  void hide_window();
  // The native folder dialog, modal to the window. Call from a task, not the main thread; nullopt
  // when the user cancels or the token fires.
  std::optional<std::string> pick_folder(const std::string& title, const core::CancellationToken& token);
  // The native open-file dialog (several files, or one when the dialog says so), modal to the
  // window; the same rules as pick_folder. The chosen files' local paths, in the dialog's order.
  std::optional<std::vector<std::string>> pick_files(const OpenFilesDialog& dialog,
                                                     const core::CancellationToken& token);
  // The URIs of the file list on the clipboard ("text/uri-list"), empty when it holds none (text
  // only, an image, nothing). Nothing when the token fired first. Call from a task.
  std::optional<std::vector<std::string>> clipboard_file_uris(const core::CancellationToken& token);
  // The native Save As dialog, modal to the window; the chosen path, nullopt when cancelled. It asks
  // before accepting an existing name only when the dialog says so (ask_replace); otherwise the caller
  // refuses an existing name itself.
  std::optional<SavedFile> pick_save_file(const SaveFileDialog& dialog, const core::CancellationToken& token);

  // The warning confirmation with Yes and No (confirm_dialog.hpp), without a parent window; true
  // only for Yes. Call from a task; nullopt when the token fires first.
  std::optional<bool> confirm(const ConfirmDialog& dialog, const core::CancellationToken& token);
  // Opens a web address in the user's default browser; nothing when the browser was started, else
  // what the desktop reported. Any thread.
  std::expected<void, std::string> open_in_browser(const std::string& url);

  const ShellConfig& config() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  void emit_text(std::string_view event, std::string payload_text);
  std::unique_ptr<Impl> impl_;
};

// The text the page gets for a command that nothing handles.
std::string command_not_found_text(std::string_view command);

// The local path of a "file:" URI on this host, or nothing.
std::optional<std::string> local_path_from_uri(const std::string& uri);

// Parses a text/uri-list drop into local paths; entries that are not local files are left out.
std::vector<std::string> local_paths_from_uri_list(const std::vector<std::string>& uris);

}  // namespace kovra::platform::shell
