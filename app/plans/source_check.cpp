#include "app/plans/source_check.hpp"

#include <string>
#include <utility>

#include "app/runs/runtime.hpp"
#include "core/result.hpp"
#include "runtime/scan/unsent_sources.hpp"

namespace kovra::app {
namespace {

core::ApiError source_refusal(std::string message) {
  return core::ApiError::create("INVALID_INPUT", std::move(message), core::kOutcomeNotSent);
}

bool member_equals(const core::Json& record, const char* name, const core::Json& expected) {
  auto found = record.find(name);
  return found != record.end() && core::equal(*found, expected);
}

bool same_files(const std::vector<runtime::FileHash>& a, const std::vector<runtime::FileHash>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].content_hash != b[i].content_hash) return false;
  }
  return true;
}

}  // namespace

std::expected<void, core::ApiError> check_source_check_result(const core::Json& record) {
  bool complete = record.is_object() && member_equals(record, "command", "SOURCE_CHECK_RESULT");
  if (complete) {
    complete = member_equals(record, "status", "PASSED") || member_equals(record, "status", "FAILED");
  }
  if (complete) {
    auto diagnostics = record.find("diagnostics");
    complete = diagnostics != record.end() && diagnostics->is_array();
  }
  // A fraction such as 0.0 is not the integer 0, and a missing member is not false.
  complete = complete && member_equals(record, "provider_attempts", core::Json(0)) &&
             member_equals(record, "build_test_executed", core::Json(false));
  if (!complete) return std::unexpected(source_refusal(std::string(kSourceCheckIncomplete)));
  return {};
}

namespace {

// The check once the sources are described: the service's verdict, kept only while it is complete and
// still speaks of the files on disk.
std::expected<core::Json, core::ApiError> ask_source_check(const ConnectedClient& connected,
                                                           const runtime::ProjectSpace& project,
                                                           const RetainedDraft* draft,
                                                           const SourceCheckBody& body) {
  core::Json record = KOVRA_TRY(decide_authority(connected, project.id, kSourceCheckKind, body.body));
  KOVRA_TRY_VOID(check_source_check_result(record));

  // The service took its time; the answer counts only if the files are still those it checked.
  auto rescan = runtime::scan_project_space(project);
  if (!rescan) return std::unexpected(source_refusal(rescan.error()));
  // A source that could not be sent and changed is a change like any other; a file that is no
  // source (an image, a report a test run rewrites) does not touch what was checked.
  if (!same_files(rescan->manifest, body.scanned) ||
      runtime::unsent_sources(project, *rescan) != body.unchecked) {
    return std::unexpected(source_refusal(std::string(kSourceChangedDuringCheck)));
  }
  // The service saw only the files it was sent, and its verdict speaks of those: the sources it
  // could not be sent are named beside it, each as a file or a folder, with why, and whether Build,
  // Test and Run take it all the same.
  if (!body.unchecked.empty()) {
    core::Json unchecked = core::Json::array();
    for (const runtime::UnsentSource& source : body.unchecked) {
      unchecked.push_back(core::Json{{"path", source.file.path},
                                     {"kind", source.folder ? "folder" : "file"},
                                     {"reason", std::string(source.why)},
                                     {"built", source.built}});
    }
    record["unchecked_files"] = std::move(unchecked);
  }
  record["native_snapshot_hash"] = source_snapshot_hash(body.scanned);
  record["verification_source"] = draft != nullptr ? kVerifiedAppliedDraft : kVerifiedSavedProject;
  return record;
}

}  // namespace

std::expected<core::Json, core::ApiError> request_source_check(Api& api, const runtime::ProjectSpace& project,
                                                               const RetainedDraft* draft) {
  auto body = check_retained_draft(project, draft);
  if (!body) return std::unexpected(source_refusal(body.error()));
  const ConnectedClient connected = KOVRA_TRY(connected_client(api));
  auto record = ask_source_check(connected, project, draft, *body);
  if (!record) return std::unexpected(api::answered_refusal(connected.client, std::move(record.error())));
  return record;
}

}  // namespace kovra::app
