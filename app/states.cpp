#include "app/states.hpp"

#include <stdexcept>

namespace kovra::app {

void AppHandle::emit_ordered(std::string_view event, const core::OrderedJson& payload) {
  emit(event, core::Json::parse(payload.dump()));
}

std::optional<std::vector<std::string>> AppHandle::pick_files(
    const platform::shell::OpenFilesDialog& /*dialog*/, const core::CancellationToken& /*token*/) {
  throw std::logic_error("this application handle has no open-file dialog");
}

std::optional<std::vector<std::string>> AppHandle::clipboard_file_uris(
    const core::CancellationToken& /*token*/) {
  throw std::logic_error("this application handle has no clipboard");
}

std::optional<std::string> AppHandle::pick_save_file(const platform::shell::SaveFileDialog& /*dialog*/,
                                                     const core::CancellationToken& /*token*/) {
  throw std::logic_error("this application handle has no Save As dialog");
}

}  // namespace kovra::app
