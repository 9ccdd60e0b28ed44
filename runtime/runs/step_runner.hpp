// The run step runner: the service's planned steps (Build, then Test, then Run, ...) carried out in
// order on the run's blocking thread. Before each step it looks at the stop flag and checks that the
// project's files and runtime facts are still those the service planned from; it reports each step's
// start and outcome to the page as phases; it ends the sequence at the first step that does not
// succeed. A Run step starts the review of its running web page first (through the context's hook)
// and fails when the review's web check did not pass. `execute_run_request` runs one planned
// request the way its kind needs: the built-in static site, a group of programs under the run
// service, or one program after another with one output budget.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

inline constexpr std::string_view kScreenClosedBeforeStep = "หน้าจอปิดก่อนขั้นถัดไป";
inline constexpr std::string_view kScreenClosedAfterStep = "หน้าจอปิดหลังขั้น Runtime";
inline constexpr std::string_view kProjectFilesChanged = "ไฟล์โปรเจกต์เปลี่ยน หยุดลำดับอัตโนมัติ";
inline constexpr std::string_view kRuntimeFactsChanged = "Runtime facts เปลี่ยน หยุดลำดับอัตโนมัติ";
inline constexpr std::string_view kPreviewAuthorityConsumed = "Preview authority already consumed";

struct PlannedStep {
  process::Action action = process::Action::Build;
  process::RunCommand request;  // its companions are the step's further operations
};

// What the sequence is checked against before each step: the scan's (path, content hash) pairs minus
// the paths a run may change, and the runtime facts the service decided on.
struct StepChecks {
  const ProjectSpace& project;
  std::vector<std::string> mutable_source_paths;  // from the decision's "mutable_source_paths"
  std::vector<FileHash> expected_snapshot;        // taken when the decision was accepted
  core::Json decision;                            // the service's run decision record
  core::Json facts_record;                        // its "runtime_facts" member is compared
};

// The scan's pairs in scan order without the mutable paths (exact texts): the form both sides of
// the source check take.
std::vector<FileHash> source_snapshot_without(const std::vector<FileHash>& scanned,
                                              const std::vector<std::string>& mutable_source_paths);

// Starts the web review of a Run step and gives the link state the run's output feeds; the failure
// text when the run's preview authority was already taken by an earlier Run step.
using StartWebReview = std::function<std::expected<std::shared_ptr<OutputLinkState>, std::string>()>;

// The web check the run's review left in its slot, if any.
using ReadWebCheck = std::function<std::optional<core::Json>()>;

// What the steps report through and run with.
struct StepRunContext {
  RunEventSink& sink;  // sequence form; its emitter sends the phases
  process::StdinSlot& stdin_slot;
  process::RunnerLimits limits = {};
  // Both set by the pipeline; without them a Run step runs unreviewed (the runtime's own tests).
  StartWebReview start_web_review;
  ReadWebCheck web_check;
  // Set as each step's program is about to start: the step, and where its own output begins in the
  // sink's failure capture (which holds every step's), so that a failure is read as the step's own.
  std::optional<process::Action> started;
  std::size_t started_output_at = 0;
};

// The sequence's result: the last step's status and exit code with the counters summed over every
// step run (saturating), or a failure text. An empty list is "CANCELLED" and sends nothing.
std::expected<process::RunResult, std::string> run_pipeline_steps(std::vector<PlannedStep> steps,
                                                                  process::StopFlag& stop,
                                                                  const StepChecks& checks,
                                                                  StepRunContext& run);

// The programs of one request one after another: a companion only after a clean end (COMPLETED,
// exit code 0) of the one before and while no stop was asked; a stop that keeps one from starting
// ends the request "CANCELLED". The last program's status and exit code, the counters summed. Every
// event goes to `sink` as the runner gives it.
std::expected<process::RunResult, std::string> run_commands_in_order(
    process::RunCommand request, process::StopFlag& stop, process::StdinSlot& stdin_slot,
    const process::RunSink& sink, const process::RunnerLimits& limits = {});

// One planned request with its companions. The built-in static site is served by the static
// preview, its events going through the sink. A Run with companions is one group under the run service,
// stopped as a whole when one of its programs ends. Otherwise the programs run one after another, a
// companion only after a clean end (COMPLETED, exit code 0) of the one before and while no stop was
// asked; a stop that leaves companions unstarted ends the request "CANCELLED", never as a success.
// All programs of that road share one 4 MiB output budget ("OUTPUT_LIMIT" once passed).
std::expected<process::RunResult, std::string> execute_run_request(process::RunCommand request,
                                                                   process::StopFlag& stop,
                                                                   process::StdinSlot& stdin_slot,
                                                                   RunEventSink& sink,
                                                                   const process::RunnerLimits& limits = {});

// The same over a plain event sink (the health check's capture, which has no run channel).
std::expected<process::RunResult, std::string> execute_run_request(process::RunCommand request,
                                                                   process::StopFlag& stop,
                                                                   process::StdinSlot& stdin_slot,
                                                                   const process::RunSink& sink,
                                                                   const process::RunnerLimits& limits = {});

// The health check's executor of one checked command: the roads of execute_run_request with the
// health check's output capture as the sink (which keeps no "listener" event and asks to stop once
// its own budget is passed) and a standard input that nothing writes to.
std::expected<process::RunResult, std::string> run_static_site(process::RunCommand command,
                                                               process::StopFlag& stop,
                                                               const process::RunSink& capture,
                                                               const process::RunnerLimits& limits = {});

// True unless the web check's "status" is the string "PASSED".
bool review_not_passed(const core::Json& web_check);

// A Run's result once its review's web check is known: "FAILED" without exit code (counters kept)
// when the check did not pass; unchanged without a check.
void apply_web_verdict(process::RunResult& result, const std::optional<core::Json>& web_check);

}  // namespace kovra::runtime::runs
