/*
 * Scans the project once and turns that one manifest into the body of a source check. A draft, if
 * given, is proved against the manifest first; only then does the loop pick each file's text, from
 * the draft or by a new read. Any failure ends the whole build, so a partial body is never
 * returned.
 */
#include "app/chat/retained_drafts.hpp"

#include <algorithm>
#include <utility>

#include "core/hash.hpp"

namespace kovra::app {

std::expected<SourceCheckBody, std::string> check_retained_draft(const runtime::ProjectSpace& project,
                                                                 const RetainedDraft* draft) {
  auto snapshot = runtime::scan_project_space(project);
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::vector<runtime::FileHash>& scanned = snapshot->manifest;

  if (draft != nullptr) {
    if (draft->project_id != project.id) return std::unexpected(std::string(kDraftProjectChanged));
    // Two tests together tie the draft's text to the scan: the text must hash to its recorded
    // label, and the scan must list the same path with that label. Lock files in a draft are held
    // to this too, though the body leaves them out.
    for (const RetainedDraftFile& file : draft->files) {
      const bool on_disk = std::ranges::any_of(scanned, [&](const runtime::FileHash& listed) {
        return listed.path == file.path && listed.content_hash == file.content_hash;
      });
      if (core::sha256_label(file.content) != file.content_hash || !on_disk) {
        return std::unexpected(std::string(kDraftNoLongerMatches));
      }
    }
  }

  core::Json files = core::Json::array();
  core::Json current_files = core::Json::array();
  for (const runtime::FileHash& listed : scanned) {
    if (listed.path.ends_with(".lock")) continue;
    std::string content;
    const RetainedDraftFile* from_draft = nullptr;
    if (draft != nullptr) {
      auto it = std::ranges::find(draft->files, listed.path, &RetainedDraftFile::path);
      if (it != draft->files.end()) from_draft = &*it;
    }
    if (from_draft != nullptr) {
      content = from_draft->content;
    } else {
      // The read is given the hash from the scan, so that the text sent and the content_hash
      // beside it describe the same state of the file.
      auto read =
          runtime::ensure_file_unchanged_since_manifest(project, *snapshot, listed.path, listed.content_hash);
      if (!read) return std::unexpected(read.error());
      content = std::move(read->content);
    }
    files.push_back(core::Json{{"uri", listed.path}, {"content", std::move(content)}});
    current_files.push_back(core::Json{{"path", listed.path}, {"content_hash", listed.content_hash}});
  }
  SourceCheckBody result;
  result.body = core::Json{{"files", std::move(files)}, {"current_files", std::move(current_files)}};
  result.scanned = scanned;
  result.unchecked = snapshot->skipped;
  return result;
}

}  // namespace kovra::app
