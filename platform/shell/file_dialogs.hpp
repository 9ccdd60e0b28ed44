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

// The Save As dialog: one filter of one extension and a suggested name; no starting folder.
struct SaveFileDialog {
  std::string title;
  std::string filter_name;
  std::string extension;
  std::string suggested_name;
};

}  // namespace kovra::platform::shell
