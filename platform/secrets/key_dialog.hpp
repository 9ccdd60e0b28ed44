// The native key prompt: a modal GTK password dialog over the application's window. The typed
// key goes straight to the caller as a SecretString and never passes through the web page. GTK's
// own entry buffer overwrites its text with zeros when it is freed.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/secret.hpp"

namespace kovra::platform::secrets {

struct KeyDialogText {
  std::string caption;      // the window title
  std::string message;      // lines above the fields
  std::string user_label;   // the fixed user name the key is stored under, shown read-only
  std::string field_label;  // the label of the field the key is typed into, as the message names it
};

enum class KeyDialogFailure {
  kNoWindow,  // the application has no window to place the dialog over
  kLost,      // the dialog went away without an answer, or the token fired
};

// Shows the dialog on the main thread and waits for the user's answer or the token. Call it from a
// task, never from the main thread. The key as typed, or nothing when the user cancelled or closed
// the dialog.
std::expected<std::optional<core::SecretString>, KeyDialogFailure> ask_for_key(
    const KeyDialogText& text, const core::CancellationToken& token);

}  // namespace kovra::platform::secrets
