/*
 * Produces the record that says which run actions a project offers, by sending the project's facts
 * to the service and checking that they still hold when the answer arrives. The project is copied
 * and scanned first, then the run history is marked and copied under the registry's lock, which is
 * released before the service is asked. After the answer the files are compared with the first
 * scan, and two local steps adjust the record using the sent and the kept history. Too many
 * standard sources end the path early with a decision made here. The dispatcher command at the end
 * maps arguments and failures onto this path.
 */
#include "app/runs/runtime_ui_decision.hpp"

#include <utility>
#include <vector>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "app/runs/commands.hpp"
#include "app/runs/project_description.hpp"
#include "app/runs/repair_offer.hpp"
#include "app/runs/unsent_build.hpp"
#include "core/result.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/runs/failure_reading.hpp"

namespace kovra::app {
namespace {

using runtime::FileHash;

// The project's observation list twice: as the desktop keeps it, for its own reading of a failure,
// and as the service may see it.
struct History {
  // Holds the records whole, including the parts observation_history_for_service takes out. It
  // starts as an array so that a project without records yields [] and not null.
  core::Json kept = core::Json::array();
  core::Json for_service;
};

// Steps under the registry's lock: the project's list exists afterwards, the named run's record is
// marked, and the history goes out as copies.
std::expected<History, std::string> mark_and_copy_history(Runs& runs, std::string_view project_id,
                                                          const std::optional<std::string>& run_id,
                                                          bool output_complete) {
  // Held until the function returns, so the mark and both copies belong to one state of the list.
  // The caller works on the copies without the lock.
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kObservationsUnavailable));
  // operator[] creates the list when the project has none, and it stays even if the run id is then
  // not found.
  std::deque<core::Json>& observations = (*data)->observations[std::string(project_id)];
  if (run_id) {
    core::Json* record = find_observation_by_run_id(observations, *run_id);
    if (record == nullptr) return std::unexpected(std::string(kObservationNotFound));
    const auto phases = record->find("phases");
    // Both conditions are needed: a caller's true is stored as false while the phases lack
    // "finished". Each call overwrites the member, so a later call with false takes back an
    // earlier true.
    const bool finished = phases != record->end() && has_finished_marker(*phases);
    (*record)["output_complete"] = finished && output_complete;
  }
  // Copied after the marking, so both versions carry the new output_complete value.
  History history;
  for (const core::Json& record : observations) history.kept.push_back(record);
  history.for_service = observation_history_for_service(observations);
  return history;
}

}  // namespace

// Has the actions, steps and message of a decision but is made without the service: clear_output
// is the one action left on, and the caller's message tells why.
core::Json source_limit_decision(std::string message) {
  const core::Json idle = {{"build", "idle"}, {"test", "idle"}, {"run", "idle"}};
  return {{"actions",
           {{"build", false}, {"test", false}, {"run", false}, {"pipeline", false}, {"clear_output", true}}},
          {"built", false},
          {"message", std::move(message)},
          {"steps", idle},
          {"project_kind", "UNSUPPORTED"},
          {"repair_required", false},
          {"fix_error", {{"available", false}}}};
}

// The pointer leads into the caller's list, so it may be used just as long as the registry's lock
// is held and the record stays in place. With duplicate ids the earliest record wins, and null
// means none matched.
core::Json* find_observation_by_run_id(std::deque<core::Json>& observations, std::string_view run_id) {
  for (core::Json& record : observations) {
    if (!record.is_object()) continue;
    auto id = record.find("run_id");
    // The type check must come before get_ref, which throws on a value that is not a string.
    if (id != record.end() && id->is_string() && id->get_ref<const std::string&>() == run_id) return &record;
  }
  return nullptr;
}

// The marker may stand anywhere in the array, and entries that are not strings are passed over. A
// value that is not an array counts as not finished.
bool has_finished_marker(const core::Json& phases) {
  if (!phases.is_array()) return false;
  for (const core::Json& phase : phases) {
    if (phase.is_string() && phase.get_ref<const std::string&>() == "finished") return true;
  }
  return false;
}

// Works on copies, so the registry keeps its failure readings and web check details. Records keep
// their number and order; those that are not objects skip the web_check step.
core::Json observation_history_for_service(const std::deque<core::Json>& observations) {
  core::Json history = core::Json::array();
  for (const core::Json& record : observations) {
    core::Json copy = runtime::runs::without_failure_reading(record);
    if (copy.is_object()) {
      auto web_check = copy.find("web_check");
      if (web_check != copy.end() && web_check->is_object()) {
        web_check->erase("message");
        web_check->erase("storage");
      }
    }
    history.push_back(std::move(copy));
  }
  return history;
}

std::expected<core::Json, RunsFailure> runtime_ui_decision(Projects& projects, Runs& runs, Api& api,
                                                           std::string_view project_id,
                                                           const std::optional<std::string>& run_id,
                                                           bool output_complete) {
  const runtime::ProjectSpace project =
      KOVRA_TRY(copy_open_project(projects, project_id, kProjectUnavailable, kSessionProjectChanged));
  const runtime::CatalogSnapshot scan = KOVRA_TRY(runtime::scan_project_space(project));
  // Refers into the scan, which must therefore live until the comparison after the answer.
  const std::vector<FileHash>& before = scan.manifest;
  // The mark on the run's record is made in the registry here and stays even if a later step
  // refuses.
  History history = KOVRA_TRY(mark_and_copy_history(runs, project_id, run_id, output_complete));
  // Read before the service is reached: a project past the standard sources limit gets the desktop's
  // own refusal, whatever the connection.
  auto standard = runtime::process::collect_standard_facts_entry(project);
  // This one failure becomes a successful result with a decision in it; other failures to collect
  // the facts are returned as errors.
  if (!standard && runtime::is_too_many_standard_sources(standard.error()))
    return source_limit_decision(std::move(standard).error());
  if (!standard) return std::unexpected(std::move(standard).error());
  // Must be taken before the facts are moved into the observations below. It is the baseline for
  // the second check after the answer.
  const std::string unsent = unsent_sources_hash(*standard);
  auto connected = connected_client(api);
  if (!connected) return std::unexpected(std::move(connected.error().message));

  core::Json observations = core::Json::object();
  observations["current_files"] = current_files_value(before);
  observations["history"] = std::move(history.for_service);
  observations["standard"] = std::move(*standard);
  observations["static_manifest"] = KOVRA_TRY(runtime::process::read_package_json_facts(project));
  // Only a project that holds a .jar says so: the record stays as it was for every other project.
  if (core::Json jars = jar_files_value(scan); !jars.empty()) observations["jar_files"] = std::move(jars);

  auto record = decide_authority(*connected, project_id, kRuntimeUiKind, observations);
  if (!record) return std::unexpected(api::answered_refusal(connected->client, std::move(record.error())));
  // The decision speaks of the files the service saw; a save, Apply or import meanwhile voids it, and
  // so does a change of a source the service was never sent.
  if (auto unchanged = ensure_project_unchanged(project, before, kProjectChangedDuringDecision); !unchanged)
    return std::unexpected(refused_after_answer(std::move(unchanged.error())));
  if (unsent_sources_hash_now(project) != unsent)
    return std::unexpected(refused_after_answer(std::string(kProjectChangedDuringDecision)));
  // Reads the history as it was sent, while the repair offer is settled from the kept one. Both
  // run after the change checks, so a voided decision is never adjusted.
  hold_to_unsent_sources(*record, observations["history"], unsent);
  hold_repair_offer(*record, history.kept);
  return std::move(*record);
}

// projectId is required. A missing runId marks no record, and a missing outputComplete counts as
// false.
void register_runtime_ui_decision(Dispatcher& dispatcher) {
  dispatcher.add("runtime_ui_decision", [](CommandCall& call) -> CommandResult {
    const std::string project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    const std::optional<std::string> run_id = KOVRA_TRY(call.optional_arg<std::string>("runId"));
    const std::optional<bool> output_complete = KOVRA_TRY(call.optional_arg<bool>("outputComplete"));
    // The api state may be null, so it is tested before being dereferenced in the call below.
    if (!call.states().api) return std::unexpected(CommandError(std::string(kApiNotReady)));
    auto decided = runtime_ui_decision(*call.states().projects, *call.states().runs, *call.states().api,
                                       project_id, run_id, output_complete.value_or(false));
    // The failure is a variant, and the generic lambda turns whichever alternative it holds into a
    // CommandError.
    if (!decided)
      return std::unexpected(std::visit([](auto&& failure) { return CommandError(std::move(failure)); },
                                        std::move(decided.error())));
    return core::to_ordered(*decided);
  });
}

}  // namespace kovra::app
