#include "platform/folders/user_namespace.hpp"

#include <sys/stat.h>

#include <charconv>
#include <sstream>
#include <string>

#include "platform/folders/folders.hpp"

namespace kovra::platform::folders {
namespace {

// The number at the start of the text (after blanks); nothing when there is none.
std::optional<unsigned long long> leading_number(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return std::nullopt;
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  return value;
}

}  // namespace

bool uid_map_leaves_root_out(std::string_view uid_map) {
  std::istringstream lines{std::string(uid_map)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    unsigned long long inside = 0;
    unsigned long long outside = 0;
    unsigned long long count = 0;
    if (!(words >> inside >> outside >> count)) continue;
    if (outside == 0 && count > 0) return false;
  }
  return true;
}

std::optional<uid_t> unmapped_host_root() {
  constexpr const char* kOverflowFile = "/proc/sys/kernel/overflowuid";
  auto overflow_text = read_regular_file(kOverflowFile, 64);
  if (!overflow_text) return std::nullopt;
  const auto number = leading_number(*overflow_text);
  if (!number) return std::nullopt;
  const auto overflow = static_cast<uid_t>(*number);
  auto map = read_regular_file("/proc/self/uid_map", 65536);
  if (map && uid_map_leaves_root_out(*map)) return overflow;
  // The map gives the ids of the namespace one level up only. Toolbox's containers run in a namespace
  // nested in podman's, whose root is the user: there the map's outside id 0 is the user, not the
  // host's root. The initial namespace's root owns the overflow file itself, so it shows as the
  // overflow user's exactly where that root has no id.
  struct stat st {};
  if (::stat(kOverflowFile, &st) == 0 && st.st_uid == overflow && overflow != 0) return overflow;
  return std::nullopt;
}

}  // namespace kovra::platform::folders
