#include "runtime/runs/java_libraries.hpp"

#include <algorithm>
#include <string_view>

namespace kovra::runtime::runs {
namespace {

using Kind = MissingJavaName::Kind;

// First names of packages that are named after an internet domain: their root takes the second name
// as well ("org.junit", "com.google").
constexpr std::string_view kDomainNames[] = {"com", "org", "net", "io", "edu", "gov",  "dev", "me", "co",
                                             "ai",  "uk",  "de",  "fr", "nl",  "ch",   "jp",  "cn", "ru",
                                             "br",  "au",  "eu",  "ca", "us",  "info", "biz"};

// The JDK's own namespaces: a package there that does not exist is a misspelling, never a library.
constexpr std::string_view kJdkPrefixes[] = {"java.",    "javax.",   "jdk.",      "sun.",    "com.sun.",
                                             "org.w3c.", "org.xml.", "org.ietf.", "org.omg."};

std::vector<std::string_view> names_of(std::string_view package) {
  std::vector<std::string_view> names;
  for (std::size_t at = 0;;) {
    const std::size_t dot = package.find('.', at);
    names.push_back(package.substr(at, dot - at));
    if (dot == std::string_view::npos) return names;
    at = dot + 1;
  }
}

// The folders of a project-relative path, without its file name.
std::vector<std::string_view> folders_of(std::string_view path) {
  std::vector<std::string_view> folders;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) return folders;
    folders.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
}

// Whether some source lies in folders that spell `root` one after another.
bool under_root(std::span<const std::string_view> root, std::span<const std::string> sources) {
  return std::ranges::any_of(sources, [&](const std::string& source) {
    const std::vector<std::string_view> folders = folders_of(source);
    return !std::ranges::search(folders, root).empty();
  });
}

bool library(std::string_view package, std::span<const std::string> sources) {
  const std::string dotted = std::string(package) + ".";
  if (std::ranges::any_of(kJdkPrefixes, [&](std::string_view prefix) { return dotted.starts_with(prefix); }))
    return false;
  const std::vector<std::string_view> names = names_of(package);
  if (names.size() < 2) return false;
  const bool domain = std::ranges::find(kDomainNames, names[0]) != std::ranges::end(kDomainNames);
  const std::span<const std::string_view> root(names.data(), domain ? 2 : 1);
  return !under_root(root, sources);
}

}  // namespace

std::vector<std::string> missing_java_libraries(const std::vector<MissingJavaName>& missing,
                                                std::span<const std::string> java_sources) {
  std::vector<std::string> libraries;
  for (const MissingJavaName& name : missing) {
    std::string_view package;
    if (name.kind == Kind::kPackage) {
      package = name.name;
    } else if (name.kind == Kind::kClass) {
      const std::size_t dot = name.name.rfind('.');
      if (dot == std::string::npos) continue;
      package = std::string_view(name.name).substr(0, dot);
    } else {
      continue;  // a simple name says nothing of its package
    }
    if (!library(package, java_sources)) continue;
    if (std::ranges::find(libraries, package) == libraries.end()) libraries.emplace_back(package);
  }
  return libraries;
}

}  // namespace kovra::runtime::runs
