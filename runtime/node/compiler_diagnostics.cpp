/*
 * Reads source files for review until a byte total carried by the caller across calls passes the
 * budget, and picks from the files already read the project files they import, as paths that a
 * further review_build_sources call can take.
 */
#include "runtime/node/compiler_diagnostics.hpp"

#include <algorithm>
#include <set>

#include "runtime/node/named_imports.hpp"
#include "runtime/node/typescript_repair.hpp"

namespace kovra::runtime {

using core::Json;

std::vector<std::string> related_import_sources(const std::vector<ReviewSourceFile>& reviewed,
                                                const std::vector<std::string>& snapshot) {
  // A set drops duplicates and sorts by bytes, so the cap below picks the same files whatever
  // order the imports were found in.
  std::set<std::string> found;
  std::size_t searched = 0;
  for (const ReviewSourceFile& source : reviewed) {
    if (!source.path.ends_with(".ts") && !source.path.ends_with(".tsx")) continue;
    // Counted after the extension test, so other files use up none of the eight places.
    if (searched++ == kImportSearchSources) break;
    for (const NamedImport& import : collect_named_imports(source)) {
      auto resolved = resolve_relative_import(source.path, import.module, snapshot);
      if (!resolved || std::ranges::find(reviewed, *resolved, &ReviewSourceFile::path) != reviewed.end())
        continue;
      found.insert(std::move(*resolved));
    }
  }
  std::vector<std::string> first;
  for (const std::string& path : found) {
    if (first.size() == kRelatedImportSources) break;
    first.push_back(path);
  }
  return first;
}

std::expected<ReviewedSources, std::string> review_build_sources(const ProjectSpace& project,
                                                                 const std::vector<std::string>& paths,
                                                                 std::uint64_t& running_total) {
  ReviewedSources reviewed;
  for (const std::string& path : paths) {
    auto file = preview_file(project, project.id, path);
    // A failed read drops what this call has kept so far, while the sizes already added to
    // running_total stay.
    if (!file) return std::unexpected(file.error());
    // Counted whether or not the file is kept: once one file is left out, every later one is too.
    running_total += file->content.size();
    if (running_total <= kSourceReviewBudget) {
      reviewed.kept.push_back({path, std::move(file->content), std::move(file->content_hash)});
    } else {
      reviewed.omitted.push_back(Json{{"path", path}, {"reason", "SOURCE_REVIEW_BYTE_BUDGET"}});
    }
  }
  return reviewed;
}

}  // namespace kovra::runtime
