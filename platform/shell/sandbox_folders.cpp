#include "platform/shell/sandbox_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "platform/fs/folder_entries.hpp"

namespace kovra::platform::shell {
namespace {

// "webkit-<pid>-" followed by one or more digits: the instance names WebKit gives this process's
// sandboxes.
bool names_own_sandbox(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Removes the folder `name` of `parent` with the files it holds (WebKit puts one there). Never
// follows a link: a link of that name is left, and so is a folder that holds a folder.
void remove_instance_folder(int parent, const std::string& name) {
  core::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  for (const std::string& entry : fs::entry_names_at(folder.get()))
    ::unlinkat(folder.get(), entry.c_str(), 0);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_own_sandbox_folders(const std::string& runtime_dir, pid_t pid) {
  core::UniqueFd runtime(::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!runtime) return;
  core::UniqueFd instances(
      ::openat(runtime.get(), ".flatpak", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!instances) return;
  const std::string prefix = "webkit-" + std::to_string(pid) + "-";
  for (const std::string& name : fs::entry_names_at(instances.get())) {
    if (names_own_sandbox(name, prefix)) remove_instance_folder(instances.get(), name);
  }
}

}  // namespace kovra::platform::shell
