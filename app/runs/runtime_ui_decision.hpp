// Which runtime actions the page offers (Build, Test, Run, a fix) is the service's decision, not the
// page's: runtime_ui_decision sends the service what the desktop knows of the open project (its
// current files with their hashes, the runtime observations kept for it, the standard-project facts,
// the root package.json facts and, when it holds any, its .jar files), and hands the page the
// service's record, once it is bound to the request. A project that changed while the service
// decided is refused, so the page never acts on a decision about other files. What the desktop knows
// by itself holds over the record: a step's success and "built" stand only for the sources the
// service was never sent as they are now (unsent_build.hpp), and a project past the standard sources
// limit is refused without asking.
//
// When the page names the run whose output it has just received in full, that run's observation
// records whether its output is complete; that mark, and the project's (possibly empty) observation
// list, stay in `Runs` even when a later step fails. Runs on a task; no lock is held across a scan,
// a fact collection or the request.
#pragma once
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runs_failure.hpp"
#include "app/runs/runtime.hpp"
#include "core/json.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kRuntimeUiKind = "runtime_ui";
inline constexpr std::string_view kObservationNotFound = "Runtime observation not found";
inline constexpr std::string_view kProjectChangedDuringDecision = "Project changed during Server UI decision";

// The decision the desktop makes itself for a project that holds more standard sources than it
// describes (`message`, runtime/process/standard_native.hpp): no step could be described to the
// service, so it is not asked; every action is off, nothing is built, and the limit's own words (the
// count, and what to do) are the panel's status.
core::Json source_limit_decision(std::string message);

// The first record whose "run_id" is a string equal to run_id, or null.
core::Json* find_observation_by_run_id(std::deque<core::Json>& observations, std::string_view run_id);

// True when `phases` is an array holding the string "finished".
bool has_finished_marker(const core::Json& phases);

// The observations as the service may see them: each record without the desktop's reading of its
// failure (runtime/runs/failure_reading.hpp), and its "web_check" object without its local-only
// "message" and "storage".
core::Json observation_history_for_service(const std::deque<core::Json>& observations);

// The service's record for the project's runtime actions. With run_id, that run's observation first
// gets "output_complete": true exactly when its phases hold "finished" and output_complete is true.
// Fails with a text before the request; with the record of the exchange's failure, or of the refusal
// of a record that does not bind or of files changed meanwhile, marked as made after the answer.
std::expected<core::Json, RunsFailure> runtime_ui_decision(Projects& projects, Runs& runs, Api& api,
                                                           std::string_view project_id,
                                                           const std::optional<std::string>& run_id,
                                                           bool output_complete);

void register_runtime_ui_decision(Dispatcher& dispatcher);

}  // namespace kovra::app
