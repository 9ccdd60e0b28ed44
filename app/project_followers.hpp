// What the families that keep something per project must hear from the project commands, and the
// one thing an open asks of a family above: the service's check of the saved sources, which lives
// with the plans because an Apply asks it too. The commands call these hooks and know nothing of who
// answers: the assembly fills them in from the run registry, the plans and the source authorities,
// so the project family includes none of them.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

class Api;

// A scan of the project's files, run when the listener wants the snapshot (never under its lock).
using ProjectManifestScan = std::function<std::expected<std::vector<runtime::FileHash>, std::string>()>;

struct ProjectFollowers {
  // A folder was opened as the project: its runtime session starts afresh. A failure stops the open.
  std::function<std::expected<void, std::string>(std::string_view project_id)> opened;
  // The saved-source check of an opened project has the status given, for the snapshot the scan reads.
  std::function<std::expected<void, std::string>(std::string_view project_id, std::string_view status,
                                                 const ProjectManifestScan& scan)>
      sources_scanned;
  // The service's check of the opened project's saved sources: its bound record, or why there is
  // none (the open then records the check as incomplete).
  std::function<std::expected<core::Json, core::ApiError>(Api& api, const runtime::ProjectSpace& project)>
      check_sources;
  // The saved-source check has the status given, for the snapshot hash the service named.
  std::function<std::expected<void, std::string>(std::string_view project_id, std::string_view status,
                                                 std::string_view hash)>
      sources_checked;
  // One of the project's files is about to be written: whatever was prepared or granted for the
  // old content is dropped first. A failure (its message) stops the write.
  std::function<std::expected<void, std::string>(std::string_view project_id)> before_write;
};

}  // namespace kovra::app
