#include "platform/folders/step_temp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "platform/folders/folders.hpp"
#include "platform/fs/folder_entries.hpp"
#include "platform/process/owner_tag.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;
using platform::fs::entry_names_at;

// Folders nested deeper than this are left where they are when a folder is removed: each level holds
// a descriptor open. Tools keep shallow trees in a temporary folder.
constexpr int kDeepestRemoved = 256;

std::string folder_name(std::string_view tag) { return std::string(kStepTempPrefix) + std::string(tag); }

// Removes the entry `name` of `parent` and, for a folder, all it holds. A link is removed itself,
// never followed. A folder a tool left without read or write permission for its owner (a module
// cache of read-only folders) is given them back first: it lies in a folder only this user may
// enter, so no one else is in the way. What cannot be removed stays.
void remove_entry(int parent, const std::string& name, int depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth >= kDeepestRemoved) return;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  core::UniqueFd folder(::openat(parent, name.c_str(), flags));
  if (!folder && errno == EACCES && ::fchmodat(parent, name.c_str(), 0700, 0) == 0)
    folder = core::UniqueFd(::openat(parent, name.c_str(), flags));
  if (!folder) return;
  ::fchmod(folder.get(), 0700);
  for (const std::string& entry : entry_names_at(folder.get())) remove_entry(folder.get(), entry, depth + 1);
  folder.reset();
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The folders in `cache` of sessions whose process has ended. A session that still runs (another
// instance of the application) keeps its own.
void remove_ended_sessions(const fs::path& cache) {
  core::UniqueFd folder(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  for (const std::string& name : entry_names_at(folder.get())) {
    if (!name.starts_with(kStepTempPrefix)) continue;
    const std::string_view tag = std::string_view(name).substr(kStepTempPrefix.size());
    if (process::process_tag_ended(tag)) remove_entry(folder.get(), name, 0);
  }
}

bool own_folder(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::getuid(); }

}  // namespace

std::expected<fs::path, int> step_temp_folder_location() {
  auto cache = app_cache_folder();
  if (!cache) return std::unexpected(cache.error());
  return *cache / "tmp" / folder_name(process::own_process_tag());
}

std::expected<fs::path, int> step_temp_folder_in(const fs::path& cache, std::string_view tag) {
  const fs::path folder = cache / folder_name(tag);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!own_folder(st)) return std::unexpected(EPERM);
    return folder;
  }
  if (errno != ENOENT) return std::unexpected(errno);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno);
  if (!own_folder(st)) return std::unexpected(EPERM);
  // The umask may have taken bits the owner needs; none for others are ever given.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno);
  remove_ended_sessions(cache);
  return folder;
}

std::expected<fs::path, int> step_temp_folder() {
  auto location = step_temp_folder_location();
  if (!location) return location;
  // Made already: handed back as it is (the check before each start judges it and the folders above).
  struct stat st {};
  if (::lstat(location->c_str(), &st) == 0 && own_folder(st)) return location;
  auto cache = private_cache_folder();
  if (!cache) return std::unexpected(cache.error());
  return step_temp_folder_in(*cache, process::own_process_tag());
}

void remove_step_temp_folder() {
  auto location = step_temp_folder_location();
  if (!location) return;
  core::UniqueFd cache(::open(location->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cache) return;
  remove_entry(cache.get(), location->filename().string(), 0);
}

}  // namespace kovra::platform::folders
