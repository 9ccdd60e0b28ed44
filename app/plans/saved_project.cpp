/*
 * Has the service check the open project and returns the record it answers with. Outside preflight
 * it also keeps the run state in step: a "PENDING" observation goes in before the request, and the
 * answer's status and snapshot hash after it. If the request fails, "PENDING" is therefore the
 * last observation this command made.
 */
#include "app/plans/saved_project.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/plans/source_check.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {
namespace {

core::ApiError refused(std::string message) {
  return core::ApiError::create("INVALID_INPUT", std::move(message), core::kOutcomeNotSent);
}

}  // namespace

std::expected<core::Json, core::ApiError> check_saved_project(const SavedProjectStates& states,
                                                              std::string_view project_id, bool preflight) {
  // Held to the end of the command, on every path.
  auto activity = begin_activity(states.activity, kActivityCheckSyntax);
  if (!activity) return std::unexpected(refused(std::move(activity.error())));

  std::optional<runtime::ProjectSpace> project;
  {
    // The lock covers only the copy, so the scan and the exchange below do not hold up other users
    // of the open project.
    auto held = states.projects.space.lock();
    if (!held) return std::unexpected(refused(std::string(kSavedProjectUnavailable)));
    // Nothing open is tested first, since there would be no id to read.
    if (!**held || (**held)->id != project_id) {
      return std::unexpected(refused(std::string(kSavedProjectChanged)));
    }
    project = **held;
  }
  // Passed on as a callable, so creating it scans nothing; it refers to the local project copy and
  // must not outlive this call.
  const auto manifest = [&project]() -> std::expected<std::vector<runtime::FileHash>, std::string> {
    auto scan = runtime::scan_project_space(*project);
    if (!scan) return std::unexpected(std::move(scan.error()));
    return std::move(scan->manifest);
  };

  if (!preflight) {
    if (auto pending = record_source_observation(states.runs, project->id, "PENDING", manifest); !pending) {
      return std::unexpected(refused(std::move(pending.error())));
    }
  }
  if (!states.api) return std::unexpected(refused(std::string(kApiNotReady)));
  auto record = request_source_check(*states.api, *project, nullptr);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!preflight) {
    // A status that is absent or not text counts as "INCOMPLETE". The hash has no such default:
    // without it nothing is pushed.
    const auto status = record->find("status");
    const std::string status_text =
        status != record->end() && status->is_string() ? status->get<std::string>() : "INCOMPLETE";
    const auto hash = record->find("native_snapshot_hash");
    if (hash == record->end() || !hash->is_string()) {
      return std::unexpected(refused(std::string(kSnapshotHashMissing)));
    }
    if (auto pushed = push_runtime_observation(states.runs, project->id, status_text, hash->get<std::string>());
        !pushed) {
      return std::unexpected(refused(std::move(pushed.error())));
    }
  }
  return std::move(*record);
}

}  // namespace kovra::app
