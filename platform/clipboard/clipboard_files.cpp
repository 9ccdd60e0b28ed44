/*
 * Turns two chained GTK requests into one answer: the clipboard's targets are fetched first, its
 * URIs only if a target offers them, and a single heap-allocated Request passes through both
 * callbacks.
 */
#include "platform/clipboard/clipboard_files.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace kovra::platform::clipboard {
namespace {

// What travels through GTK's callbacks; the last callback owns it and frees it.
struct Request {
  FileUrisReceived received;
};

// A null array, GTK's sign of a failed retrieval, skips the loop and gives an empty list. Strings
// are copied because GTK frees the array afterwards.
void uris_received(GtkClipboard*, gchar** uris, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  std::vector<std::string> list;
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) list.emplace_back(*uri);
  request->received(std::move(list));
}

void targets_received(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer data) {
  if (targets == nullptr || !gtk_targets_include_uri(targets, count)) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    request->received({});
    return;
  }
  // Ownership moves on to uris_received, so this path must not free data.
  gtk_clipboard_request_uris(clipboard, uris_received, data);
}

}  // namespace

void request_file_uris(GtkClipboard* clipboard, FileUrisReceived received) {
  gtk_clipboard_request_targets(clipboard, targets_received, new Request{std::move(received)});
}

}  // namespace kovra::platform::clipboard
