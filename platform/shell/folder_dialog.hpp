// The folder dialog, modal to the window, that answers only with a folder that exists. GTK's chooser
// in its select-folder action creates the folder whose name the user typed, when the name is not
// taken, before it answers with it. The product opens only folders that exist, so the dialog's
// choose button carries an answer of its own rather than one of GTK's accept answers (which run that
// creation), and a typed name that names no folder keeps the dialog open with a note saying so.
// Making a new folder stays the chooser's own button's business: an act the user means. A path typed
// in the location field is taken as typed: the field never completes it by itself, nor opens a list
// of matches that would take the keyboard while the user types.
#pragma once
#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace kovra::platform::shell {

// The title of the note shown over the dialog when the name typed in it is not a folder.
inline constexpr const char* kNoSuchFolderTitle = "เลือกโฟลเดอร์ที่มีอยู่แล้ว";

// Shows the dialog starting in `start` (GTK's own start when none) until the user chooses a folder
// that exists or cancels; the folder's path, or nothing when cancelled. Main thread.
std::optional<std::string> run_folder_dialog(GtkWindow* parent, const std::string& title,
                                             const std::optional<std::string>& start);

}  // namespace kovra::platform::shell
