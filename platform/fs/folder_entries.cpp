/*
 * Lists folders through readdir, leaving out "." and "..", either to stop at the first real entry
 * or to collect all names before the caller acts on them.
 */
#include "platform/fs/folder_entries.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "core/unique_fd.hpp"

namespace kovra::platform::fs {

bool holds_no_entries(DIR* listing) {
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
}

std::vector<std::string> entry_names_at(int folder) {
  std::vector<std::string> names;
  // Opening "." anew gives a separate read position, which a duplicated descriptor would share.
  core::UniqueFd listing_fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd) return names;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return names;
  // closedir now closes the descriptor, so the owner must let go to avoid a second close.
  listing_fd.release();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace kovra::platform::fs
