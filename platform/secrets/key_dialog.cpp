/*
 * Splits one prompt between two threads. ask_for_key runs on the calling task, queues show_dialog
 * for the main thread and blocks on an event. The main thread builds the widgets, and on_response
 * records the outcome and sets that event. Both sides share a reference-counted DialogState, whose
 * mutex guards the result. If the wait ends any other way, a second main-thread callback closes
 * the dialog and clears the key.
 */
#include "platform/secrets/key_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <utility>

#include "platform/shell/main_thread.hpp"

namespace kovra::platform::secrets {
namespace {

constexpr const char* kEntryKey = "kovra-key-entry";
// The heading of the read-only row that shows the user name, as a system credential prompt has it.
constexpr const char* kUserHeading = "ชื่อผู้ใช้";

struct DialogState {
  core::Event done;
  std::mutex mutex;
  // Stays empty unless the dialog is accepted. Accepting an empty field still fills it, with an
  // empty string, so that differs from cancelling.
  std::optional<core::SecretString> key;
  bool no_window = false;
  bool answered = false;
  GtkWidget* dialog = nullptr;  // main thread only
};

using StatePtr = std::shared_ptr<DialogState>;

// The application's own window: the visible top-level window that is not a dialog.
GtkWindow* application_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* node = windows; node != nullptr; node = node->next) {
    GtkWindow* window = GTK_WINDOW(node->data);
    // Popup windows such as menus are skipped too, since they are not of the TOPLEVEL type.
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && !GTK_IS_DIALOG(window) &&
        gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
      found = window;
      break;
    }
  }
  // Frees only the list nodes; the windows still belong to GTK.
  g_list_free(windows);
  return found;
}

// Cancel and closing the window both arrive here with a response other than ACCEPT, and so leave
// the key empty.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  StatePtr& state = *static_cast<StatePtr*>(data);
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    if (response == GTK_RESPONSE_ACCEPT) {
      // The text must be read before the dialog is destroyed below, because the entry goes with
      // it.
      auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), kEntryKey));
      state->key.emplace(std::string_view(gtk_entry_get_text(entry)));
    }
    state->answered = true;
    state->dialog = nullptr;
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Set last, so the woken task finds the result complete.
  state->done.set();
}

void show_dialog(const StatePtr& state, const KeyDialogText& text) {
  GtkWindow* parent = application_window();
  if (parent == nullptr) {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->no_window = true;
    // Without this the task would wait for a dialog that never opens.
    state->done.set();
    return;
  }
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      text.caption.c_str(), parent,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "ยกเลิก",
      GTK_RESPONSE_CANCEL, "บันทึก", GTK_RESPONSE_ACCEPT, nullptr);
  // Works with activates-default on the entry: pressing Enter there sends ACCEPT.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);

  GtkWidget* message = gtk_label_new(text.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0.0f);
  gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);

  // Two rows, as the message describes them: the fixed user name, then the field labelled
  // `field_label` that takes the key (its label is the field's accessible name too).
  GtkWidget* rows = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(rows), 6);
  gtk_grid_set_column_spacing(GTK_GRID(rows), 12);
  GtkWidget* user_heading = gtk_label_new(kUserHeading);
  gtk_label_set_xalign(GTK_LABEL(user_heading), 0.0f);
  GtkWidget* user = gtk_label_new(text.user_label.c_str());
  gtk_label_set_xalign(GTK_LABEL(user), 0.0f);
  gtk_grid_attach(GTK_GRID(rows), user_heading, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(rows), user, 1, 0, 1, 1);

  GtkWidget* field = gtk_label_new(text.field_label.c_str());
  gtk_label_set_xalign(GTK_LABEL(field), 0.0f);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_hexpand(entry, TRUE);
  gtk_label_set_mnemonic_widget(GTK_LABEL(field), entry);
  gtk_grid_attach(GTK_GRID(rows), field, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(rows), entry, 1, 1, 1, 1);
  gtk_box_pack_start(GTK_BOX(box), rows, FALSE, FALSE, 0);
  // Stored without a reference: the dialog owns the entry through its content area.
  g_object_set_data(G_OBJECT(dialog), kEntryKey, entry);

  // The handler gets its own heap-allocated StatePtr, deleted along with the closure, so the state
  // outlives ask_for_key if that returns first.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new StatePtr(state),
      [](gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }, static_cast<GConnectFlags>(0));
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->dialog = dialog;
  }
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
}

}  // namespace

std::expected<std::optional<core::SecretString>, KeyDialogFailure> ask_for_key(
    const KeyDialogText& text, const core::CancellationToken& token) {
  auto state = std::make_shared<DialogState>();
  // Captures copies, not references, because the lambda may run after the caller's text is gone.
  shell::run_on_main([state, text] { show_dialog(state, text); });
  if (core::wait_event(token, state->done) != core::WaitResult::Signalled) {
    // Nobody waits for the answer any more: close the dialog, and drop a key typed meanwhile.
    shell::run_on_main([state] {
      GtkWidget* dialog = nullptr;
      {
        std::lock_guard<std::mutex> hold(state->mutex);
        // If the user's answer ran first, on_response has already cleared the pointer, so nothing
        // is destroyed twice.
        dialog = std::exchange(state->dialog, nullptr);
        state->key.reset();
      }
      if (dialog != nullptr) gtk_widget_destroy(dialog);
    });
    return std::unexpected(KeyDialogFailure::kLost);
  }
  std::lock_guard<std::mutex> hold(state->mutex);
  // Checked before the key, which is empty here too and would otherwise read as a cancel.
  if (state->no_window) return std::unexpected(KeyDialogFailure::kNoWindow);
  return std::move(state->key);
}

}  // namespace kovra::platform::secrets
