// The native side's own dialogs over the window, for when the page cannot ask: a yes/no question
// and a notice. Both are modal to the window and never block the main loop while they are open
// (the answer comes back through a callback on the main thread). Keys: y answers yes, n and Escape
// answer no, as in the page's own exit question; Enter presses the no button, which has the focus
// and is drawn as the dialog's default (the theme's highlighted button, with the focus ring). Also
// the shell's warning confirmation (confirm_dialog.hpp), which a task waits on, whose default is its
// no or cancel button in the same way, and the notice, whose one button is its default.
//
// Every one of them fits the screen it opens on with its buttons in sight: a long text (a command
// naming a hundred source files, say) scrolls inside the dialog rather than pushing the buttons off
// the screen's edge, where a key would answer a question whose buttons the user never saw. A text
// that goes on past what is in sight shows it: the scroll bar stands beside the text, and a line
// under it says that more follows until the end has been scrolled into sight.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/confirm_dialog.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace kovra::platform::shell {

// Under a text that goes on past what is in sight.
inline constexpr std::string_view kTextGoesOn = "ข้อความยังมีต่อด้านล่าง · เลื่อนลงเพื่ออ่านให้ครบ";

struct Question {
  std::string title;
  std::string text;
  std::string yes;  // the label of the yes button
  std::string no;
};

// Main thread. answered(true) for yes; answered(false) for no, Escape or the dialog's close.
void ask_question(GtkWindow* parent, const Question& question, std::function<void(bool yes)> answered);

// Main thread. A message with one button that closes it.
void show_notice(GtkWindow* parent, const std::string& title, const std::string& text);

// Main thread. The confirmation as a dialog not shown yet, without a parent window: its response is
// GTK_RESPONSE_YES for yes; any other response answers no. The caller runs and destroys it.
GtkWidget* new_confirmation(const ConfirmDialog& dialog);

}  // namespace kovra::platform::shell
