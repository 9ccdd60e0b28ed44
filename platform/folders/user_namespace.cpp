#include "platform/folders/user_namespace.hpp"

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
  auto map = read_regular_file("/proc/self/uid_map", 65536);
  if (!map || !uid_map_leaves_root_out(*map)) return std::nullopt;
  auto overflow = read_regular_file("/proc/sys/kernel/overflowuid", 64);
  if (!overflow) return std::nullopt;
  const auto uid = leading_number(*overflow);
  if (!uid) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

}  // namespace kovra::platform::folders
