#include "platform/shell/folder_dialog.hpp"

namespace kovra::platform::shell {
namespace {

// Not one of GTK's accept answers (GTK_RESPONSE_ACCEPT, OK, YES, APPLY): with those the chooser
// itself decides what a typed name means first, and makes the folder.
constexpr int kChooseResponse = 1;

// Tells the user, over the dialog, that `path` is not a folder that can be opened.
void say_no_such_folder(GtkWindow* dialog, const std::string& path) {
  const bool taken = g_file_test(path.c_str(), G_FILE_TEST_EXISTS) != FALSE;
  GtkWidget* note = gtk_message_dialog_new(
      dialog, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, taken ? "%s ไม่ใช่โฟลเดอร์" : "ไม่มีโฟลเดอร์ %s", path.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(note),
                                           "เปิดได้เฉพาะโฟลเดอร์ที่มีอยู่แล้ว ไม่มีโฟลเดอร์ใดถูกสร้าง");
  gtk_window_set_title(GTK_WINDOW(note), kNoSuchFolderTitle);
  gtk_dialog_run(GTK_DIALOG(note));
  gtk_widget_destroy(note);
}

// Keeps the location field's completion from writing into the field. GTK's chooser completes the
// typed path inline as soon as it has read the folder the path is in: a folder name gets its "/",
// and a folder whose only entry is a folder then gets that entry's name, selected, so Enter chose
// the lone sub-folder instead of the folder typed (a fresh package with only "src" opened as its
// "src"). Answering the completion's inline insertion as done leaves the field holding exactly what
// the user typed.
gboolean keep_typed_text(GtkEntryCompletion*, gchar*, gpointer) { return TRUE; }

// The chooser turns inline completion on again each time it has read a folder. With it on, every
// typed key has the completion look for a prefix to insert, also while the chooser has put away the
// folder's list to read the next one, which GTK answers with a critical note on the output.
//
// The list of matches the field opens under itself is kept shut too: it takes the keyboard when it
// opens, and the field's losing the focus to it shuts it again at once, so a key typed in that
// moment reaches the list as it goes and is lost ("/tmp/kovra" became "/tmp/ovra" on a busy
// machine, and Enter then named no folder). A path typed key by key must arrive whole.
void keep_completion_quiet(GObject* completion, GParamSpec*, gpointer) {
  GtkEntryCompletion* fields = GTK_ENTRY_COMPLETION(completion);
  if (gtk_entry_completion_get_inline_completion(fields) != FALSE)
    gtk_entry_completion_set_inline_completion(fields, FALSE);
  if (gtk_entry_completion_get_popup_completion(fields) != FALSE)
    gtk_entry_completion_set_popup_completion(fields, FALSE);
}

constexpr const char* kTypedTextKept = "kovra-typed-text-kept";

// The location field is made the first time it is shown (Ctrl+L, or a typed "/"), and it takes the
// focus then: each focused text field of the dialog gets the guard above, once.
void on_focus(GtkWindow*, GtkWidget* widget, gpointer) {
  if (widget == nullptr || !GTK_IS_ENTRY(widget)) return;
  GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget));
  if (completion == nullptr || g_object_get_data(G_OBJECT(completion), kTypedTextKept) != nullptr) return;
  g_object_set_data(G_OBJECT(completion), kTypedTextKept, GINT_TO_POINTER(1));
  g_signal_connect(completion, "insert-prefix", G_CALLBACK(keep_typed_text), nullptr);
  g_signal_connect(completion, "notify::inline-completion", G_CALLBACK(keep_completion_quiet), nullptr);
  g_signal_connect(completion, "notify::popup-completion", G_CALLBACK(keep_completion_quiet), nullptr);
  keep_completion_quiet(G_OBJECT(completion), nullptr, nullptr);
}

}  // namespace

std::optional<std::string> run_folder_dialog(GtkWindow* parent, const std::string& title,
                                             const std::optional<std::string>& start) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "ยกเลิก",
                                  GTK_RESPONSE_CANCEL, "เลือก", kChooseResponse, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  // Enter in the typed location chooses, as the button does, the folder exactly as typed.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kChooseResponse);
  g_signal_connect(dialog, "set-focus", G_CALLBACK(on_focus), nullptr);
  std::optional<std::string> folder;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == kChooseResponse) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    if (name == nullptr) continue;  // a place that is no local folder: nothing to answer with yet
    std::string path(name);
    g_free(name);
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) != FALSE) {
      folder = std::move(path);
      break;
    }
    say_no_such_folder(GTK_WINDOW(dialog), path);
  }
  gtk_widget_destroy(dialog);
  return folder;
}

}  // namespace kovra::platform::shell
