// The file list on the clipboard ("text/uri-list"), asked of its owner only when the owner offers one.
// The owner is first asked which forms it holds; one that holds only text (or an image) is never asked
// for a file list, since such a request cannot give files and an owner may answer each request
// slowly: the paste key then waits on nothing. Both requests go through the main loop, which keeps
// running meanwhile. Main thread only.
#pragma once
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkClipboard GtkClipboard;

namespace kovra::platform::clipboard {

using FileUrisReceived = std::function<void(std::vector<std::string> uris)>;

// Calls `received` once, on the main thread, with the URIs of the clipboard's file list in the list's
// order; empty when the owner offers none, when nothing owns the clipboard, or when the owner did not
// answer.
void request_file_uris(GtkClipboard* clipboard, FileUrisReceived received);

}  // namespace kovra::platform::clipboard
