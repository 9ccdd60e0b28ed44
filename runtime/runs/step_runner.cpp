/*
 * Takes a planned sequence down to single programs and adds their results up again. The pipeline
 * loop hands each step the totals so far; the step checks the stop flag and its inputs, sends its
 * phases and passes its request to one of three roads: static site, supervised group, or programs
 * in order. Events flow back through sinks, where a true return means the receiver wants no more.
 * A result with a bad status and a failure text stay separate all the way: the first keeps its
 * counters, the second carries none. One stop flag is shared by every level.
 */
#include "runtime/runs/step_runner.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/process/run_service.hpp"
#include "runtime/runs/observation_paths.hpp"
#include "runtime/runs/static_preview.hpp"

namespace kovra::runtime::runs {
namespace {

using process::Action;
using process::RunResult;
using process::RunStatus;

// The test is made by subtraction, which cannot wrap, before the sum is formed. With a =
// UINT64_MAX - 1, b = 1 still gives the exact sum UINT64_MAX, while b = 3 is held at UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Leaves status and exit code alone: those belong to the last program run, and the callers set
// them.
void add_counters(RunResult& total, const RunResult& part) {
  total.elapsed_ms = add_saturating(total.elapsed_ms, part.elapsed_ms);
  total.stdout_bytes = add_saturating(total.stdout_bytes, part.stdout_bytes);
  total.stderr_bytes = add_saturating(total.stderr_bytes, part.stderr_bytes);
  total.encoding_replacements = add_saturating(total.encoding_replacements, part.encoding_replacements);
}

// A missing exit code does not equal 0, so a result without one is not clean even when its status
// is Completed.
bool ended_cleanly(const RunResult& result) {
  return result.status == RunStatus::Completed && result.exit_code == 0;
}

// One program after another under one output budget.
std::expected<RunResult, std::string> run_in_order(process::RunCommand request, process::StopFlag& stop,
                                                   process::StdinSlot& stdin_slot,
                                                   const process::RunSink& sink,
                                                   const process::RunnerLimits& limits) {
  // Created once per request and outside the runner, so that the first program and its companions
  // draw on the same budget.
  OutputLimiter limiter{0, false, stop};
  const process::RunSink limited = [&](std::string_view name, std::string_view text) {
    return limit_output(limiter, sink, name, text);
  };
  auto road = run_commands_in_order(std::move(request), stop, stdin_slot, limited, limits);
  // Replaces whatever status the programs ended with, so the caller sees the limit as the cause. A
  // failure text is left as it is.
  if (road && limiter.output_limit) road->status = RunStatus::OutputLimit;
  return road;
}

enum class Outcome { Success, Stopped, Error };

// Completed with exit code 3 is an Error, as are Failed and OutputLimit; just Cancelled and
// Stopped count as Stopped.
Outcome outcome_of(const RunResult& result) {
  if (ended_cleanly(result)) return Outcome::Success;
  if (result.status == RunStatus::Cancelled || result.status == RunStatus::Stopped) return Outcome::Stopped;
  return Outcome::Error;
}

std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Success:
      return "success";
    case Outcome::Stopped:
      return "stopped";
    case Outcome::Error:
      return "error";
  }
  // Reached only by a value outside the enum, which is then reported as an error.
  return "error";
}

// The checks made before a step starts: the files and the runtime facts are those of the plan.
std::expected<void, std::string> check_step_inputs(const StepChecks& checks) {
  auto scan = scan_project_space(checks.project);
  if (!scan) return std::unexpected(scan.error());
  // Compares paths and hashes in scan order, so an added, removed or edited file is noticed unless
  // its path is listed as mutable. The expected snapshot must have gone through the same filter,
  // or unchanged files would seem to differ.
  if (source_snapshot_without(scan->manifest, checks.mutable_source_paths) != checks.expected_snapshot) {
    return std::unexpected(std::string(kProjectFilesChanged));
  }
  auto facts = process::collect_runtime_facts(checks.project);
  if (!facts) return std::unexpected(facts.error());
  const auto planned =
      checks.facts_record.is_object() ? checks.facts_record.find("runtime_facts") : checks.facts_record.end();
  // A record without runtime facts is compared as null instead of being skipped.
  const core::Json planned_facts = planned != checks.facts_record.end() ? *planned : core::Json(nullptr);
  // Both sides are stripped by the same decision; stripping one alone would make the allowed
  // differences look like changes.
  if (!core::equal(strip_mutable_observation_paths(checks.decision, std::move(*facts)),
                   strip_mutable_observation_paths(checks.decision, planned_facts))) {
    return std::unexpected(std::string(kRuntimeFactsChanged));
  }
  return {};
}

// One step, from its stop check to its outcome phase. A value ends the sequence with that result
// unless it is a success; a failure text ends it without one.
std::expected<RunResult, std::string> run_one_step(PlannedStep& step, process::StopFlag& stop,
                                                   const StepChecks& checks, StepRunContext& run,
                                                   const RunResult& totals) {
  const std::string name(process::action_text(step.action));
  // Sends the step's name and a word, such as "_running" appended to the name. True means the page
  // can no longer be reached.
  auto phase = [&](std::string_view word) {
    return emit_run_output(*run.sink.emitter, "phase", std::nullopt, name + "_" + std::string(word));
  };
  if (stop.load()) {
    if (phase("stopped")) return std::unexpected(std::string(kScreenClosedBeforeStep));
    // Keeps the counters of the steps already done but drops the last exit code, which would
    // otherwise make the cancelled sequence look as if it had ended with 0.
    RunResult cancelled = totals;
    cancelled.status = RunStatus::Cancelled;
    cancelled.exit_code.reset();
    return cancelled;
  }
  if (auto checked = check_step_inputs(checks); !checked) {
    phase("error");  // whether it was sent changes nothing: the sequence ends either way
    return std::unexpected(checked.error());
  }
  // Sent before the review or the program starts, so a closed screen means that nothing of this
  // step is launched.
  if (phase("running")) return std::unexpected(std::string(kScreenClosedBeforeStep));
  const bool reviewed = step.action == Action::Run && run.start_web_review;
  if (reviewed) {
    auto links = run.start_web_review();
    if (!links) {
      phase("error");
      return std::unexpected(links.error());
    }
    // Must be in place before the program starts, because the program's output is what feeds the
    // link state.
    run.sink.review_links = std::move(*links);
  }
  run.started = step.action;
  // If Build left 1200 bytes in the capture, Test's own output begins at offset 1200.
  run.started_output_at = run.sink.capture.text.size();
  // Moves the request out of the step, so a step can be run only once.
  auto result = execute_run_request(std::move(step.request), stop, run.stdin_slot, run.sink, run.limits);
  // Comes before the summing and the outcome phase, so a program that ended with 0 but did not
  // pass its review is reported as an error and ends the sequence.
  if (reviewed && result && run.web_check) apply_web_verdict(*result, run.web_check());
  if (!result) {
    phase("error");
    return result;
  }
  RunResult summed = totals;
  add_counters(summed, *result);
  summed.status = result->status;
  summed.exit_code = result->exit_code;
  // When this last phase cannot be delivered, even a successful step ends the sequence with a
  // failure text and no result.
  if (phase(outcome_word(outcome_of(*result)))) return std::unexpected(std::string(kScreenClosedAfterStep));
  return summed;
}

}  // namespace

std::vector<FileHash> source_snapshot_without(const std::vector<FileHash>& scanned,
                                              const std::vector<std::string>& mutable_source_paths) {
  std::vector<FileHash> kept;
  kept.reserve(scanned.size());
  for (const FileHash& file : scanned) {
    // Keeps the scan's order, which the later comparison depends on. With an empty list every file
    // is kept.
    if (std::find(mutable_source_paths.begin(), mutable_source_paths.end(), file.path) ==
        mutable_source_paths.end()) {
      kept.push_back(file);
    }
  }
  return kept;
}

std::expected<RunResult, std::string> run_pipeline_steps(std::vector<PlannedStep> steps,
                                                         process::StopFlag& stop, const StepChecks& checks,
                                                         StepRunContext& run) {
  // This starting value is what an empty list of steps returns.
  RunResult totals{RunStatus::Cancelled, std::nullopt, 0, 0, 0, 0};
  for (PlannedStep& step : steps) {
    auto result = run_one_step(step, stop, checks, run, totals);
    if (!result || outcome_of(*result) != Outcome::Success) return result;
    // Replaced, not added: the step already included the earlier totals, and adding them again
    // would count them twice.
    totals = *result;
  }
  return totals;
}

std::expected<RunResult, std::string> run_commands_in_order(process::RunCommand request,
                                                            process::StopFlag& stop,
                                                            process::StdinSlot& stdin_slot,
                                                            const process::RunSink& sink,
                                                            const process::RunnerLimits& limits) {
  // Taken out before the request is moved into the runner, which would otherwise carry them off
  // with the first program. The clear gives the moved-from list a known, empty state.
  std::vector<process::RunCommand> companions = std::move(request.companions);
  request.companions.clear();
  auto first = process::run_process_tree(std::move(request), stop, stdin_slot, sink, limits);
  if (!first) return first;
  RunResult road = *first;
  for (auto& companion : companions) {
    // Tested before the stop flag, so a program that failed keeps its own status even if a stop
    // was asked as well.
    if (!ended_cleanly(road)) break;
    if (stop.load()) {
      // The programs the stop kept from starting did not run: the request did not succeed.
      road.status = RunStatus::Cancelled;
      road.exit_code.reset();
      break;
    }
    auto next = process::run_process_tree(std::move(companion), stop, stdin_slot, sink, limits);
    // A companion that gives no result ends the request with its failure text, and the counters
    // gathered so far are dropped.
    if (!next) return next;
    // The latest program decides: after a clean first one, a companion with exit code 2 makes the
    // whole request end with 2, and the next turn breaks off.
    road.status = next->status;
    road.exit_code = next->exit_code;
    add_counters(road, *next);
  }
  return road;
}

std::expected<RunResult, std::string> execute_run_request(process::RunCommand request,
                                                          process::StopFlag& stop,
                                                          process::StdinSlot& stdin_slot, RunEventSink& sink,
                                                          const process::RunnerLimits& limits) {
  // Typed as a plain sink so that the call below picks the other overload and not this one again.
  // It refers to the caller's sink, which is enough because the call blocks until the run is over.
  const process::RunSink relay = [&](std::string_view name, std::string_view text) {
    return on_run_event(sink, name, text);
  };
  return execute_run_request(std::move(request), stop, stdin_slot, relay, limits);
}

std::expected<RunResult, std::string> execute_run_request(process::RunCommand request,
                                                          process::StopFlag& stop,
                                                          process::StdinSlot& stdin_slot,
                                                          const process::RunSink& sink,
                                                          const process::RunnerLimits& limits) {
  // Tested first, whatever the action is. This road takes neither the input slot nor the limits.
  if (std::filesystem::path(request.program) == std::filesystem::path(process::kStaticSiteProgram)) {
    return run_static_preview(request, stop, sink);
  }
  // Programs of a Run may have to live side by side, so they start as a group; a Build or Test
  // with companions goes through them in order. A Run with two companions becomes a group of
  // three, its main program first.
  if (request.action == Action::Run && !request.companions.empty()) {
    std::vector<process::RunCommand> group;
    group.reserve(request.companions.size() + 1);
    std::vector<process::RunCommand> companions = std::move(request.companions);
    request.companions.clear();
    group.push_back(std::move(request));
    for (auto& companion : companions) group.push_back(std::move(companion));
    return process::run_supervised(std::move(group), stop, stdin_slot, sink, limits);
  }
  return run_in_order(std::move(request), stop, stdin_slot, sink, limits);
}

std::expected<RunResult, std::string> run_static_site(process::RunCommand command, process::StopFlag& stop,
                                                      const process::RunSink& capture,
                                                      const process::RunnerLimits& limits) {
  // Lives until the blocking call returns.
  process::StdinSlot unused_input;
  return execute_run_request(std::move(command), stop, unused_input, capture, limits);
}

void apply_web_verdict(RunResult& result, const std::optional<core::Json>& web_check) {
  if (web_check && review_not_passed(*web_check)) {
    // Overrules even a clean end. The exit code goes too, or a 0 would stand beside Failed.
    result.status = RunStatus::Failed;
    result.exit_code.reset();
  }
}

bool review_not_passed(const core::Json& web_check) {
  if (!web_check.is_object()) return true;
  auto status = web_check.find("status");
  // The order of the tests matters: the iterator is compared with the end before it is read, and
  // the type is checked before the string is taken, since get_ref throws on another type.
  return status == web_check.end() || !status->is_string() ||
         status->get_ref<const std::string&>() != "PASSED";
}

}  // namespace kovra::runtime::runs
