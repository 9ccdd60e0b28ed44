// What the shell's warning confirmation shows: a title and a text, answered Yes or No. A plain record,
// so that the commands that describe a confirmation need not include the window shell.
#pragma once
#include <string>

namespace kovra::platform::shell {

// A message dialog with no parent window. Without button labels: level warning with the buttons Yes
// and No. With them: level information with two buttons of those labels. Only Yes (the accepting
// button) goes on; No, the cancelling button or closing the dialog answers no.
struct ConfirmDialog {
  std::string title;
  std::string text;
  std::string accept_label;  // both empty, or both set
  std::string cancel_label;
};

}  // namespace kovra::platform::shell
