// What the shell's file dialogs show: the open-file dialog's title, named filters and starting
// folder, and the Save As dialog's title, filter and suggested name. Plain records, so that the
// commands that describe a dialog need not include the window shell.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform::shell {

// A named filter of a file dialog: extensions without the dot, lower-case.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// The open-file dialog, choosing several files or exactly one.
struct OpenFilesDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> folder;  // where it starts; none: where the system places it
  bool multiple = true;
};

// The Save As dialog: one filter of one extension and a suggested name; no starting folder. With
// `ask_replace` the dialog itself asks before it accepts the name of an existing file; without it an
// existing name is accepted silently and the caller refuses it.
struct SaveFileDialog {
  std::string title;
  std::string filter_name;
  std::string extension;
  std::string suggested_name;
  bool ask_replace = false;
};

// The Save As dialog's answer: the chosen path, and whether the user agreed to replace the file that
// stood there when the dialog was accepted (only ever true when the dialog asked).
struct SavedFile {
  std::string path;
  bool replace_confirmed = false;
};

}  // namespace kovra::platform::shell
