#include "runtime/scan/unsent_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/files/file_access.hpp"
#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {
namespace {

// Folders that test and coverage tools write their reports into (Istanbul's and c8's "coverage",
// coverage.py's "htmlcov"): what they hold is generated, never the project's own code.
constexpr std::string_view kReportFolders[] = {"coverage", "htmlcov"};

bool in_report_folder(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string_view folder = path.substr(start, slash - start);
    if (std::ranges::find(kReportFolders, folder) != std::end(kReportFolders)) return true;
    start = slash + 1;
  }
  return false;
}

// A file of a programming language the catalogue cuts into units. Images (svg included) and the
// project-text kinds (JSON, YAML, TOML, lockfiles, Markdown, plain text) are data, not code.
bool is_source_name(std::string_view path) {
  const LanguageRow* language = special_file_kind(path);
  return language != nullptr && !language->whole_file;
}

// Where the link at `full` leads, relative to the root, when that is inside the project.
std::optional<std::string> target_inside(const std::string& root, const std::string& full) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(full, error);
  if (error || target == root || !path_within(root, target)) return std::nullopt;
  return target.lexically_relative(root).string();
}

bool listed_by_scan(const CatalogSnapshot& snapshot, std::string_view path) {
  return std::ranges::any_of(snapshot.manifest, [&](const FileHash& file) { return file.path == path; }) ||
         std::ranges::any_of(snapshot.skipped, [&](const FileStat& file) { return file.path == path; });
}

}  // namespace

std::vector<FileStat> unsent_sources(const ProjectSpace& project, const CatalogSnapshot& snapshot) {
  std::vector<FileStat> unsent;
  for (const FileStat& skipped : snapshot.skipped) {
    if (in_report_folder(skipped.path) || !is_source_name(skipped.path)) continue;
    const std::string full = project.root + "/" + skipped.path;
    struct stat st {};
    // A name that is not UTF-8 is listed in a readable form that names no entry on disk: the
    // project cannot hold such a name, so it holds no source by it.
    if (::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link to a file the scan listed is that file: sent under its own path, or named here by it.
      const std::optional<std::string> target = target_inside(project.root, full);
      if (target && listed_by_scan(snapshot, *target)) continue;
    }
    unsent.push_back(skipped);
  }
  return unsent;
}

}  // namespace kovra::runtime
