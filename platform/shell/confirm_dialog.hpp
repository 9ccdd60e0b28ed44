// What the shell's warning confirmation shows: a title and a text, answered Yes or No. A plain record,
// so that the commands that describe a confirmation need not include the window shell.
#pragma once
#include <string>

namespace kovra::platform::shell {

// A message dialog of level warning with the buttons Yes and No and no parent window; only Yes goes
// on, No or closing the dialog answers no.
struct ConfirmDialog {
  std::string title;
  std::string text;
};

}  // namespace kovra::platform::shell
