#include "runtime/scan/unsent_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/unique_fd.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/scan/project_walk.hpp"
#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {
namespace {

// Folders that test and coverage tools write their reports into (Istanbul's and c8's "coverage",
// coverage.py's "htmlcov"): what they hold is generated, never the project's own code.
constexpr std::string_view kReportFolders[] = {"coverage", "htmlcov"};

bool is_report_folder(std::string_view name) {
  return std::ranges::find(kReportFolders, name) != std::end(kReportFolders);
}

// Whether a folder on the path is a report folder; with `whole`, the last component counts too
// (the entry is itself a folder).
bool in_report_folder(std::string_view path, bool whole) {
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    if (is_report_folder(path.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return whole && is_report_folder(path.substr(start));
}

// A file of a programming language the catalogue cuts into units. Images (svg included) and the
// project-text kinds (JSON, YAML, TOML, lockfiles, Markdown, plain text) are data, not code.
bool is_source_name(std::string_view path) {
  const LanguageRow* language = special_file_kind(path);
  return language != nullptr && !language->whole_file;
}

// Whether the walk passes over the project-relative folder `inside`: a folder of an excluded name
// on its way (node_modules, dist, a dot folder, ...) or a Python environment.
bool passed_over(const ProjectSpace& project, const std::string& inside) {
  if (has_excluded_component(inside)) return true;
  platform::fs::UniqueFd root(::open(project.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return root && in_python_environment(root.get(), inside);
}

bool listed_by_scan(const CatalogSnapshot& snapshot, std::string_view path) {
  return std::ranges::any_of(snapshot.manifest, [&](const FileHash& file) { return file.path == path; }) ||
         std::ranges::any_of(snapshot.skipped, [&](const FileStat& file) { return file.path == path; });
}

// Why the link `entry` counts as an unsent source, or nothing when it is none: a link that leads
// nowhere or to what is neither file nor folder holds nothing to check unless its name says source;
// a link to a file or folder the scan walks under its own path is that file or folder.
std::optional<UnsentSource> unsent_link(const ProjectSpace& project, const CatalogSnapshot& snapshot,
                                        const SkippedEntry& entry) {
  const std::string full = project.root + "/" + entry.path;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(full, error);
  struct stat st {};
  if (error || ::stat(target.c_str(), &st) != 0) {
    if (!is_source_name(entry.path)) return std::nullopt;
    return UnsentSource{entry, false, kUnsentLinkNowhere};
  }
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return std::nullopt;
  if (!folder && !is_source_name(entry.path) && !is_source_name(target.filename().string()))
    return std::nullopt;
  if (target == project.root) return std::nullopt;  // the project itself, walked already
  if (!path_within(project.root, target)) return UnsentSource{entry, folder, kUnsentLinkOutside};
  const std::string inside = target.lexically_relative(project.root).string();
  if (folder ? !passed_over(project, inside) : listed_by_scan(snapshot, inside)) return std::nullopt;
  return UnsentSource{entry, folder, kUnsentLinkPassedOver};
}

// Whether a name-skipped entry lies in the project as a plain file or folder that a command may name:
// not a link, not on another mount, and a name a command line can carry.
bool nameable_entry(const ProjectSpace& project, const SkippedEntry& entry) {
  if (!command_may_name(entry.path)) return false;
  struct stat root {};
  struct stat st {};
  if (::lstat(project.root.c_str(), &root) != 0 ||
      ::lstat((project.root + "/" + entry.path).c_str(), &st) != 0)
    return false;
  return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_dev == root.st_dev;
}

}  // namespace

std::vector<UnsentSource> unsent_sources(const ProjectSpace& project, const CatalogSnapshot& snapshot) {
  std::vector<UnsentSource> unsent;
  for (const SkippedEntry& entry : snapshot.skipped) {
    if (in_report_folder(entry.path, entry.folder)) continue;
    // A folder the scan did not walk may hold sources: it is named as a whole, never looked into.
    const bool counts = entry.folder || is_source_name(entry.path);
    switch (entry.reason) {
      case SkipReason::kLarge:
        if (counts) unsent.push_back({entry, false, kUnsentTooLarge, true});
        break;
      case SkipReason::kNonText:
        if (counts) unsent.push_back({entry, false, kUnsentNotUtf8, true});
        break;
      case SkipReason::kName:
        if (counts) {
          const std::string_view name = std::string_view(entry.path).substr(entry.path.rfind('/') + 1);
          const bool device = !reserved_device_name(name).empty();
          unsent.push_back({entry, entry.folder, device ? kUnsentReservedName : kUnsentName,
                            nameable_entry(project, entry)});
        }
        break;
      case SkipReason::kMount:
        if (counts) unsent.push_back({entry, entry.folder, kUnsentMount});
        break;
      case SkipReason::kLink:
        if (auto link = unsent_link(project, snapshot, entry)) unsent.push_back(std::move(*link));
        break;
      case SkipReason::kSecret:
      case SkipReason::kNotRegular:
        break;
    }
  }
  return unsent;
}

}  // namespace kovra::runtime
