/*
 * Runs the steps of a continuation record in a prepared copy and settles what the check observed.
 * The record is first turned into a list of validated commands, so a bad later step stops the
 * earlier ones from running too. Each command then runs with a sink that fills a bounded capture,
 * from which the step's record is made. Whichever way the loop ends, the copy is scanned again and
 * compared with the hashes taken before the steps, and only then is the final status chosen.
 */
#include "runtime/health/health_steps.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/runs/step_runner.hpp"

namespace kovra::runtime {
namespace {

using process::Action;
using process::RunStatus;

using core::fail;

// Exactly {"status": "COMPLETED", "exit_code": 0}, the 0 an integer (0.0 is refused).
bool is_continuation_condition(const core::Json& record) {
  auto condition = record.find("continuation_condition");
  // Exactly two members, so that a condition carrying an extra requirement is refused and not
  // silently ignored.
  if (condition == record.end() || !condition->is_object() || condition->size() != 2) return false;
  auto status = condition->find("status");
  auto exit_code = condition->find("exit_code");
  return status != condition->end() && status->is_string() && *status == "COMPLETED" &&
         exit_code != condition->end() && exit_code->is_number_integer() &&
         exit_code->get<std::int64_t>() == 0;
}

struct PreparedStep {
  Action action;
  process::RunCommand command;
};

// Reads and checks the whole record before anything runs.
std::expected<std::vector<PreparedStep>, std::string> read_continuation(const ProjectSpace& copy,
                                                                        const core::Json& record) {
  if (!record.is_object() || !is_continuation_condition(record)) return fail(kMsgMissingCondition);
  auto steps = record.find("health_steps");
  // An empty list is refused as well, since a check without steps would observe nothing.
  if (steps == record.end() || !steps->is_array() || steps->empty() || steps->size() > kMaxHealthSteps) {
    return fail(kMsgMissingOperations);
  }
  std::vector<PreparedStep> prepared;
  for (const core::Json& step : *steps) {
    // Membership is tested before the const lookup, which must not be used on a missing key.
    // Anything unusable leaves the action empty and is refused below.
    const core::Json* action_value = step.is_object() && step.contains("action") ? &step["action"] : nullptr;
    std::optional<Action> action;
    if (action_value && action_value->is_string())
      action = process::action_from_text(action_value->get<std::string>());
    if (!action) return fail(kMsgInvalidAction);
    // The step is known to be an object here, because an action was read from it.
    auto operations_value = step.find("operations");
    if (operations_value == step.end() || !operations_value->is_array()) return fail(kMsgInvalidOperations);
    auto operations = operations_from_value(*operations_value);
    if (!operations) return fail(kMsgInvalidOperations);
    auto command = process::validate_executor_request(copy, *action, {}, std::nullopt, *operations);
    if (!command) return std::unexpected(std::move(command).error());
    prepared.push_back(PreparedStep{*action, std::move(*command)});
  }
  return prepared;
}

// Takes the map by value, so the caller's map keeps its Cargo.lock entry.
SourceHashMap without_lock_file(SourceHashMap map) {
  map.erase("Cargo.lock");
  return map;
}

// After Build and Test the copy's sources, "Cargo.lock" aside, must be those before them: a build that
// rewrote its own sources did not check the code the user sees, so the result is stale.
void rescan_copy(const PreparedHealthCopy& copy, HealthCheck& result) {
  auto scan = scan_project_space(copy.copy);
  // Without a second scan nothing shows that the sources stayed the same, so the result counts as
  // stale and keeps the earlier hashes.
  if (!scan) {
    result.status = kHealthStale;
    result.message = kMsgRescanFailed;
    return;
  }
  SourceHashMap after = source_hash_map(*scan);
  if (without_lock_file(after) != without_lock_file(result.source_hashes)) {
    result.status = kHealthStale;
    result.message = kMsgSourcesChanged;
  }
  // Must follow the comparison, which needs the old hashes. It also happens for a stale result, so
  // the record shows the files as the steps left them.
  result.source_hashes = std::move(after);
}

}  // namespace

bool health_step_succeeded(const HealthStep& step) {
  // A missing exit code does not compare equal to 0, so a step without one has not succeeded.
  return step.status == process::run_status_text(RunStatus::Completed) && step.exit_code == 0u &&
         step.output_complete;
}

bool capture_health_output(HealthCapture& capture, std::string_view event, std::string_view text) {
  const std::uint64_t kept = capture.stdout_text.size() + capture.stderr_text.size();
  // Text is kept whole or not at all: with 63,990 bytes kept, 10 more fit exactly, while 11 are
  // all dropped.
  if (kept + text.size() > kHealthOutputBytes) {
    capture.complete = false;
    return true;
  }
  if (event == "stdout")
    capture.stdout_text.append(text);
  else if (event == "stderr")
    capture.stderr_text.append(text);
  return false;
}

std::expected<HealthStep, std::string> run_health_step(Action action, process::RunCommand command,
                                                       const HealthStepContext& context) {
  HealthCapture capture;
  const process::RunSink sink = [&capture](std::string_view event, std::string_view text) {
    return capture_health_output(capture, event, text);
  };
  // The run's own roads (static site, supervised group, one program after another) with nothing
  // ever written to a step's standard input.
  auto run = runs::run_static_site(std::move(command), context.stop, sink, context.limits);
  if (!run) return std::unexpected(std::move(run).error());
  HealthStep step;
  step.action = process::action_text(action);
  step.status = process::run_status_text(run->status);
  // A negative code wraps to its unsigned 32-bit form, so -1 is recorded as 4,294,967,295.
  if (run->exit_code) step.exit_code = static_cast<std::uint32_t>(*run->exit_code);
  step.elapsed_ms = run->elapsed_ms;
  step.output_complete =
      capture.complete && run->status == RunStatus::Completed && run->encoding_replacements == 0;
  step.output = "[stdout]\n" + capture.stdout_text + "\n[stderr]\n" + capture.stderr_text;
  return step;
}

std::expected<HealthCheck, std::string> run_health_continuation(PreparedHealthCopy& copy,
                                                                const core::Json& continuation,
                                                                const HealthStepContext& context) {
  auto steps = read_continuation(copy.copy, continuation);
  if (!steps) return std::unexpected(std::move(steps).error());
  HealthCheck result;
  // Set before the steps run, because the rescan takes these hashes as the state to compare with.
  result.source_hashes = copy.source_hashes;
  result.original_hashes = copy.original_hashes;
  result.left_out_of_copy = copy.left_out;
  for (PreparedStep& prepared : *steps) {
    if (context.stop.load()) {
      result.status = kHealthCancelled;
      break;
    }
    // The callback may be empty, and calling an empty one would throw. Actions other than a build
    // are reported as the test stage.
    if (context.progress) context.progress(prepared.action == Action::Build ? "health_build" : "health_test");
    auto step = run_health_step(prepared.action, std::move(prepared.command), context);
    if (!step) {
      // A step that could not be run leaves no step record; its error becomes the message, and the
      // status is still settled below.
      result.message = std::move(step).error();
      break;
    }
    // Read before the step is moved into the result on the next line.
    const bool succeeded = health_step_succeeded(*step);
    (prepared.action == Action::Build ? result.build : result.test) = std::move(*step);
    if (!succeeded) break;
  }
  rescan_copy(copy, result);
  // Cancelling is looked at first, so it also replaces a stale status set by the rescan.
  if (context.stop.load()) {
    result.status = kHealthCancelled;
  } else if (result.status != kHealthStale) {
    result.status = kHealthObserved;
    result.tests_passed.reset();
    // Fills the message only when no step error has taken it.
    if (result.message.empty()) result.message = kMsgHandedToService;
  }
  return result;
}

}  // namespace kovra::runtime
