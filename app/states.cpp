/*
 * Supplies the fallback answers of an application handle that lacks a window feature. Ordered
 * events go out through the plain emit, while dialogs, clipboard and browser answer with a failure
 * text. That failure keeps a missing feature distinct from a cancelled dialog, an empty clipboard
 * or a "No".
 */
#include "app/states.hpp"

namespace kovra::app {

void AppHandle::emit_ordered(std::string_view event, const core::OrderedJson& payload) {
  // The two JSON types differ in how they store members, so the payload is converted through its
  // text; the given member order is lost on the way.
  emit(event, core::Json::parse(payload.dump()));
}

std::expected<std::optional<std::vector<std::string>>, std::string> AppHandle::pick_files(
    const platform::shell::OpenFilesDialog& /*dialog*/, const core::CancellationToken& /*token*/) {
  return std::unexpected(std::string("this application handle has no open-file dialog"));
}

std::expected<std::vector<std::string>, std::string> AppHandle::clipboard_file_uris(
    const core::CancellationToken& /*token*/) {
  return std::unexpected(std::string("this application handle has no clipboard"));
}

std::expected<std::optional<platform::shell::SavedFile>, std::string> AppHandle::pick_save_file(
    const platform::shell::SaveFileDialog& /*dialog*/, const core::CancellationToken& /*token*/) {
  return std::unexpected(std::string("this application handle has no Save As dialog"));
}

std::expected<bool, std::string> AppHandle::confirm(const platform::shell::ConfirmDialog& /*dialog*/,
                                                    const core::CancellationToken& /*token*/) {
  return std::unexpected(std::string("this application handle has no confirmation dialog"));
}
std::expected<void, std::string> AppHandle::open_in_browser(const std::string& /*url*/) {
  return std::unexpected(std::string("this application handle has no browser"));
}

}  // namespace kovra::app
