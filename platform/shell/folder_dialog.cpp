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

}  // namespace

std::optional<std::string> run_folder_dialog(GtkWindow* parent, const std::string& title,
                                             const std::optional<std::string>& start) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "ยกเลิก",
                                  GTK_RESPONSE_CANCEL, "เลือก", kChooseResponse, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (start) gtk_file_chooser_set_current_folder(chooser, start->c_str());
  // Enter in the typed location chooses, as the button does.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kChooseResponse);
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
