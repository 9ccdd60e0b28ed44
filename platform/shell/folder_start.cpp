#include "platform/shell/folder_start.hpp"

#include <filesystem>
#include <system_error>

namespace kovra::platform::shell {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

}  // namespace

std::optional<std::string> folder_dialog_start(const std::optional<std::string>& last_chosen,
                                               const std::string& home) {
  if (last_chosen) {
    const fs::path chosen = fs::path(*last_chosen).lexically_normal();
    // "/a/b/" names the folder b as "/a/b" does: its parent is "/a", not b itself.
    const fs::path parent = chosen.has_filename() ? chosen.parent_path() : chosen.parent_path().parent_path();
    if (is_folder(parent)) return parent.string();
  }
  if (is_folder(home)) return home;
  return std::nullopt;
}

}  // namespace kovra::platform::shell
