// The body of a source check of the saved project: the current text of every checked file with its
// content hash, in scan order. After an Apply the retained draft (the exact contents the plan
// wrote) stands in for the files it covers, and the check first proves that the disk still holds
// those contents.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

struct RetainedDraftFile {
  std::string path;
  std::string content;
  std::string content_hash;
};

struct RetainedDraft {
  std::uint64_t schema_version = 1;
  std::string project_id;
  std::string issue_id;
  std::vector<RetainedDraftFile> files;
};

struct SourceCheckBody {
  // {"current_files": [{"content_hash","path"}...], "files": [{"content","uri"}...]}; lock files
  // (paths ending in ".lock") are left out of both arrays.
  core::Json body;
  // Every scanned file in scan order, lock files included.
  std::vector<runtime::FileHash> scanned;
  // What the scan left out (links, secrets, files that are not text or too large, names and
  // entries the project cannot hold): not sent, so not checked.
  std::vector<runtime::FileStat> unchecked;
};

inline constexpr std::string_view kDraftProjectChanged = "Draft project changed";
inline constexpr std::string_view kDraftNoLongerMatches = "Saved source no longer matches the retained draft";

// Scans the project and builds the body; `draft` may be null. Reads only; fails with the text of
// the scan or of a re-read, or with one of the two draft texts above.
std::expected<SourceCheckBody, std::string> check_retained_draft(const runtime::ProjectSpace& project,
                                                                 const RetainedDraft* draft);

}  // namespace kovra::app
