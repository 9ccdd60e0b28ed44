#include "app/runs/run_pipeline.hpp"

#include <algorithm>

#include "app/chat/admission/chat_errors.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/process/facts.hpp"
#include "runtime/process/subproject_facts.hpp"
#include "runtime/runs/confirmation.hpp"
#include "runtime/runs/failure_reading.hpp"
#include "runtime/runs/failure_reviews.hpp"
#include "runtime/runs/step_runner.hpp"

namespace kovra::app {
namespace {

using core::Json;
using runtime::process::RunResult;
using runtime::process::RunStatus;
using runtime::runs::RunOutputEmitter;
using Outcome = std::expected<RunResult, std::string>;

constexpr std::string_view kUserArguments = "$USER_ARGUMENTS";
constexpr std::string_view kDefaultNodeManifest = "package.json";

RunResult cancelled_result() { return RunResult{RunStatus::Cancelled, std::nullopt, 0, 0, 0, 0}; }

std::vector<std::string> texts_of(const Json& array) {
  std::vector<std::string> out;
  for (const Json& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A phase whose delivery failed changes nothing for the caller: the Run's end is told either way.
void finished(RunOutputEmitter& emitter) { emit_run_output(emitter, "phase", std::nullopt, "finished"); }

// What every program of the Run reports through: the numbered messages, the failure capture and the
// registry's record of the listening addresses.
runtime::runs::RunEventSink run_sink(const RunJob& job, std::shared_ptr<RunOutputEmitter> emitter) {
  runtime::runs::RunEventSink sink;
  sink.emitter = std::move(emitter);
  sink.record_listeners = [runs = job.runs, run_id = job.run_id](std::string_view report) {
    record_run_listeners(*runs, run_id, report);
  };
  return sink;
}

// Starts the review of the running page once per Run: the preview authority moves into it, and the
// handle goes into `slot` (an earlier review there is stopped first).
runtime::runs::StartWebReview review_starter(RunJob& job, const std::shared_ptr<RunOutputEmitter>& emitter,
                                             std::unique_ptr<WebReviewHandle>& slot) {
  return [&job, emitter,
          &slot]() -> std::expected<std::shared_ptr<runtime::runs::OutputLinkState>, std::string> {
    if (!job.connection) return std::unexpected(std::string(runtime::runs::kPreviewAuthorityConsumed));
    WebReviewContext context{.project = job.project,
                             .run_id = job.run_id,
                             .authority = std::move(*job.connection),
                             .project_id = job.project_id,
                             .output = emitter,
                             .web_runtime = member_or_null(job.record, "web_runtime"),
                             .run_stop = job.stop,
                             .runs = job.runs,
                             .web_check = job.web_check,
                             .fixture = job.fixture,
                             .opener = job.opener,
                             .report_anchor = job.local_store_root};
    job.connection.reset();
    slot.reset();
    slot = start_web_review(std::move(context));
    return slot->links();
  };
}

runtime::runs::ReadWebCheck web_check_reader(const RunJob& job) {
  return [slot = job.web_check]() -> std::optional<Json> {
    auto held = slot->lock();
    if (!held) return std::nullopt;
    return **held;
  };
}

bool carries_user_arguments(const std::vector<runtime::Operation>& operations) {
  return std::ranges::any_of(operations, [](const runtime::Operation& op) {
    return std::ranges::find(op.arguments, kUserArguments) != op.arguments.end();
  });
}

// Every step is checked before the first one runs.
std::expected<std::vector<runtime::runs::PlannedStep>, std::string> checked_steps(const RunJob& job,
                                                                                  const Json& steps) {
  std::vector<runtime::runs::PlannedStep> planned;
  for (const Json& step : steps) {
    const Json action_value = member_or_null(step, "action");
    const auto action = action_value.is_string()
                            ? runtime::process::action_from_text(action_value.get_ref<const std::string&>())
                            : std::nullopt;
    if (!action) return std::unexpected(std::string(kStepActionUnsupported));
    auto operations = runtime::operations_from_value(member_or_null(step, "operations"));
    if (!operations) return std::unexpected(std::string(kOperationsIncomplete));
    // Only a step that asks for them receives the user's arguments and input.
    const bool takes_arguments = carries_user_arguments(*operations);
    auto command = runtime::process::validate_executor_request(
        job.project, *action, takes_arguments ? job.arguments : std::vector<std::string>{},
        takes_arguments ? job.input : std::nullopt, *operations);
    if (!command) return std::unexpected(command.error());
    planned.push_back({*action, std::move(*command)});
  }
  return planned;
}

// Reads the failed step's output for what a repair could not mend. A dependency installation is no
// step a repair is offered for. A reading that cannot be made leaves nothing to say. The step that
// failed is read from its own output (from `step_output_at` in the capture, which holds every step's
// of a sequence): a Run that handed its program no arguments for the arguments the program wanted, a
// Test for the tests it could not run; a Build or Test that failed before a Run, or printed last
// before a silent Run, says nothing of them.
void read_failed_output(const RunJob& job, const RunResult& result,
                        const runtime::runs::FailureCapture& capture, std::optional<Action> failed_step,
                        std::size_t step_output_at = 0) {
  if (job.install_dependencies || !runtime::runs::failed_for_review(result)) return;
  std::optional<runtime::runs::FailedStep> step;
  if (failed_step && step_output_at <= capture.text.size())
    step = runtime::runs::FailedStep{*failed_step, std::string_view(capture.text).substr(step_output_at),
                                     job.arguments.empty()};
  if (auto reading = runtime::runs::read_failure(job.project, capture, step))
    *job.failure_reading = std::move(*reading);
}

Outcome run_steps(RunJob& job, const std::shared_ptr<RunOutputEmitter>& emitter) {
  const Json steps = member_or_null(job.record, "pipeline_steps");
  if (!steps.is_array()) return std::unexpected(std::string(kPipelineStepsMissing));
  auto planned = checked_steps(job, steps);
  if (!planned) return std::unexpected(planned.error());
  const Json mutable_paths = member_or_null(job.record, "mutable_source_paths");
  if (!mutable_paths.is_array()) return std::unexpected(std::string(kMutablePathsIncomplete));

  std::vector<std::string> mutable_list = texts_of(mutable_paths);
  std::vector<runtime::FileHash> expected =
      runtime::runs::source_snapshot_without(job.current_files, mutable_list);
  const runtime::runs::StepChecks checks{job.project, std::move(mutable_list), std::move(expected),
                                         job.record, job.request_body};
  runtime::runs::RunEventSink sink = run_sink(job, emitter);
  sink.run_output_count = 0;  // the sequence form: one budget over every step
  std::unique_ptr<WebReviewHandle> review;
  runtime::runs::StepRunContext context{sink, *job.stdin_slot};
  context.start_web_review = review_starter(job, emitter, review);
  context.web_check = web_check_reader(job);
  Outcome result = runtime::runs::run_pipeline_steps(std::move(*planned), *job.stop, checks, context);
  review.reset();  // the review ends with the sequence
  if (result) {
    runtime::runs::emit_failure_reviews(job.project, job.record, *result, sink.capture, *emitter);
    read_failed_output(job, *result, sink.capture, context.started, context.started_output_at);
  }
  finished(*emitter);
  return result;
}

// A single action runs only if nothing the service planned from (the files and the runtime facts)
// changed while the user decided.
std::expected<void, std::string> check_unchanged(const RunJob& job) {
  auto catalogue = runtime::scan_project_space(job.project);
  if (!catalogue) return std::unexpected(catalogue.error());
  if (catalogue->manifest != job.current_files) return std::unexpected(std::string(kSourceSnapshotChanged));
  auto facts = runtime::process::collect_runtime_facts(job.project);
  if (!facts) return std::unexpected(facts.error());
  if (!core::equal(*facts, member_or_null(job.request_body, "runtime_facts"))) {
    return std::unexpected(std::string(kFactsChangedAfterConfirm));
  }
  return {};
}

// Asks the user unless in fixture mode; true when the Run may go on.
std::expected<bool, std::string> confirmed(const RunJob& job, const runtime::process::RunCommand& command) {
  if (job.fixture) return true;
  const Json consent = member_or_null(job.record, "consent_message");
  if (!consent.is_string()) return std::unexpected(std::string(kConsentMessageIncomplete));
  const platform::shell::ConfirmDialog dialog =
      run_confirmation(command, job.install_dependencies, member_or_null(job.record, "recipe"),
                       consent.get_ref<const std::string&>());
  if (!job.confirm) return false;
  auto answer = job.confirm(dialog);
  return answer.value_or(false);
}

// The single action's end: a web check that did not pass fails the Run, and a clean dependency
// installation leaves its receipt.
Outcome finish_single(RunJob& job, RunResult result) {
  std::optional<Json> web_check;
  if (auto slot = job.web_check->lock()) web_check = **slot;
  if (web_check && runtime::runs::review_not_passed(*web_check)) {
    result.status = RunStatus::Failed;
    result.exit_code.reset();
  }
  const Json receipt = member_or_null(job.record, "record_dependency_receipt_on_success");
  if (receipt.is_boolean() && receipt.get<bool>() && result.status == RunStatus::Completed &&
      result.exit_code == 0) {
    const Json manifest = member_or_null(job.record, "node_manifest");
    const std::string path =
        manifest.is_string() ? manifest.get<std::string>() : std::string(kDefaultNodeManifest);
    if (auto receipt = runtime::record_node_dependency_receipt(job.project, path); !receipt) {
      return std::unexpected(receipt.error());
    }
  }
  return result;
}

Outcome run_single(RunJob& job, const std::shared_ptr<RunOutputEmitter>& emitter) {
  auto operations = runtime::operations_from_value(member_or_null(job.record, "operations"));
  if (!operations) return std::unexpected(std::string(kOperationsIncomplete));
  auto command = runtime::process::validate_executor_request(job.project, job.action, job.arguments,
                                                             job.input, *operations);
  if (!command) return std::unexpected(command.error());

  if (emit_run_output(*emitter, "phase", std::nullopt, "confirm")) {
    return std::unexpected(std::string(kScreenClosedBeforeConfirm));
  }
  auto yes = confirmed(job, *command);
  if (!yes) return std::unexpected(yes.error());
  if (!*yes || job.stop->load()) {
    finished(*emitter);
    return cancelled_result();
  }
  if (auto unchanged = check_unchanged(job); !unchanged) return std::unexpected(unchanged.error());
  job.at_program_start->store(true);

  runtime::runs::RunEventSink sink = run_sink(job, emitter);
  std::unique_ptr<WebReviewHandle> review;
  if (job.action == Action::Run) {
    auto links = review_starter(job, emitter, review)();
    if (links) sink.review_links = std::move(*links);
  }
  auto result = runtime::runs::execute_run_request(std::move(*command), *job.stop, *job.stdin_slot, sink);
  review.reset();  // the review ends with the Run
  if (!result) return result;
  auto ended = finish_single(job, *result);
  if (!ended) return ended;
  runtime::runs::emit_failure_reviews(job.project, job.record, *ended, sink.capture, *emitter);
  read_failed_output(job, *ended, sink.capture, job.action);
  finished(*emitter);
  return ended;
}

}  // namespace

platform::shell::ConfirmDialog run_confirmation(const runtime::process::RunCommand& command,
                                                bool install_dependencies, const core::Json& recipe,
                                                std::string_view consent_message) {
  std::string_view title = kTitleBuildTestRun;
  if (install_dependencies) {
    title = kTitleInstallDependencies;
  } else if (recipe.is_string() && recipe.get_ref<const std::string&>() == kStaticHtmlRecipe) {
    title = kTitleOpenWeb;
  }
  std::string text = runtime::runs::describe_operation(command);
  text += "\n\n";
  text += consent_message;
  return {std::string(title), std::move(text)};
}

std::expected<RunResult, std::string> run_pipeline(RunJob job) {
  // Declared after the job, so it goes before the job's guards on the way out.
  auto emitter = std::make_shared<RunOutputEmitter>(job.run_id, job.channel, job.phases);
  if (job.stop->load()) {
    finished(*emitter);
    return cancelled_result();
  }
  return job.pipeline ? run_steps(job, emitter) : run_single(job, emitter);
}

}  // namespace kovra::app
