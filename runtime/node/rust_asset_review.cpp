/*
 * Scans the project, runs one pattern over the text of each catalogued ".rs" file and turns every
 * match into a JSON entry. An entry's path and hash come from the same preview as the text that
 * was matched, so the three belong together.
 */
#include "runtime/node/rust_asset_review.hpp"

#include <re2/re2.h>

#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime {
namespace {

// Knows nothing of comments or raw strings: a call in a comment is listed like any other.
const RE2& consumer_pattern() {
  // Either kind of quote opens or ends the literal. r"dist" does not match, because the r stands
  // between the bracket and the quote.
  static const RE2 kPattern(R"re((include_str!|ServeDir::new)\s*\(\s*['"]([^'"\r\n]+)['"])re",
                            pattern_options());
  return kPattern;
}

}  // namespace

std::expected<core::Json, std::string> review_rust_asset_paths(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(scan.error());
  core::Json consumers = core::Json::array();
  for (const FileHash& entry : scan->manifest) {
    if (!entry.path.ends_with(".rs")) continue;
    auto file = preview_file(project, project.id, entry.path);
    if (!file) return std::unexpected(file.error());
    // FindAndConsume moves this view past each match, which is what ends the loop; it points into
    // file->content, so file must outlive it.
    re2::StringPiece input(file->content.data(), file->content.size());
    std::string operation, literal;
    while (RE2::FindAndConsume(&input, consumer_pattern(), &operation, &literal)) {
      const bool include = operation == "include_str!";
      consumers.push_back(
          core::Json{{"content_hash", file->content_hash},
                     {"literal", literal},
                     {"operation", operation},
                     {"path", file->path},
                     {"permission", "READ_ONLY"},
                     {"relative_to", include ? "RUST_SOURCE_FILE" : "PROCESS_WORKING_DIRECTORY"}});
    }
  }
  return consumers;
}

}  // namespace kovra::runtime
