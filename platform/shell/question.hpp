// The native side's own dialogs over the window, for when the page cannot ask: a yes/no question
// and a notice. Both are modal to the window and never block the main loop while they are open
// (the answer comes back through a callback on the main thread). Keys: y answers yes, n and Escape
// answer no, as in the page's own exit question; the no button has the focus.
#pragma once
#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace kovra::platform::shell {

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

}  // namespace kovra::platform::shell
