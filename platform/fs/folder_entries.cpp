#include "platform/fs/folder_entries.hpp"

#include <cerrno>
#include <string_view>

namespace kovra::platform::fs {

bool holds_no_entries(DIR* listing) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) return errno == 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
}

}  // namespace kovra::platform::fs
