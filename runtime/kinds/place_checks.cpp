#include "runtime/kinds/place_checks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace kovra::runtime {
namespace {

// The parts of a path, "/" and "\" both separating them (some tools take either).
template <typename Each>
void for_each_part(std::string_view path, bool backslash, Each&& each) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || (backslash && path[i] == '\\')) {
      if (!each(path.substr(start, i - start))) return;
      start = i + 1;
    }
  }
}

}  // namespace

bool place_stays_inside(const NamedPlace& place, std::string_view folder) {
  const std::string_view path = place.path;
  if (path.empty()) return true;  // no place (an empty wrapper setting turns it off)
  if (path.find("${") != std::string_view::npos) return false;
  if (place.program && !place.rooted && path.find('/') == std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\' || path.front() == '~') return false;
  long depth = 0;
  for_each_part(folder, false, [&](std::string_view part) {
    if (!part.empty()) ++depth;
    return true;
  });
  bool inside = true;
  for_each_part(path, true, [&](std::string_view part) {
    if (part == "..") {
      inside = --depth >= 0;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    return inside;
  });
  return inside;
}

bool place_stays_on_disk(const NamedPlace& place, const std::string& root, std::string_view folder) {
  if (!place.path.empty() && (place.path.front() == '/' || place.path.front() == '~')) return false;
  struct stat base {};
  if (::stat(root.c_str(), &base) != 0) return false;
  std::vector<std::string> walked{root};
  bool inside = true;
  bool ended = false;  // a part that does not exist yet
  auto step = [&](std::string_view part) {
    if (part.empty() || part == ".") return true;
    if (part == "..") {
      // The folder left is a plain one checked on the way down, so ".." is its parent.
      if (walked.size() == 1) return inside = false;
      walked.pop_back();
      return true;
    }
    std::string at = walked.back() + "/" + std::string(part);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      inside = errno == ENOENT || errno == ENOTDIR;
      ended = true;
      return false;
    }
    if (S_ISLNK(st.st_mode) || st.st_dev != base.st_dev) return inside = false;
    walked.push_back(std::move(at));
    return true;
  };
  for_each_part(folder, false, step);
  if (inside && !ended) for_each_part(place.path, false, step);
  return inside;
}

}  // namespace kovra::runtime
