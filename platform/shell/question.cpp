#include "platform/shell/question.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

namespace kovra::platform::shell {
namespace {

struct Pending {
  std::function<void(bool)> answered;
};

gboolean on_key(GtkWidget* dialog, GdkEventKey* event, gpointer) {
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_y:
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
      return TRUE;
    case GDK_KEY_n:
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
      return TRUE;
    default:
      return FALSE;  // Escape closes the dialog, which answers no
  }
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  auto answered = std::move(pending->answered);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees pending
  if (answered) answered(response == GTK_RESPONSE_YES);
}

GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

}  // namespace

void ask_question(GtkWindow* parent, const Question& question, std::function<void(bool yes)> answered) {
  GtkWidget* dialog = message_dialog(parent, question.title, question.text);
  GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), question.no.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.yes.c_str(), GTK_RESPONSE_YES);
  auto* pending = new Pending{std::move(answered)};
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), pending,
      [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(no);
}

void show_notice(GtkWindow* parent, const std::string& title, const std::string& text) {
  GtkWidget* dialog = message_dialog(parent, title, text);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "ปิด", GTK_RESPONSE_CLOSE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

}  // namespace kovra::platform::shell
