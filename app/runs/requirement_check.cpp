/*
 * Answers a page's question about the tools a build, test or run needs by sending the service a
 * check-only request. The command handler turns the call's arguments into a RequirementQuestion,
 * and the check then takes the activity slot, copies and describes the open project, sends the
 * request and compares the files once more before it lets the answer out. A failure at any step
 * ends the check and travels back as a RunsFailure, which the handler turns into a CommandError.
 */
#include "app/runs/requirement_check.hpp"

#include "app/dispatcher.hpp"
#include "app/runs/project_description.hpp"
#include "app/runs/runtime_prepare.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// The optional "failureFacts" argument: an object or an array of the four values; anything else is
// refused like any argument of the wrong type.
std::expected<std::optional<runtime::runs::RuntimeFailureFacts>, InvalidArgs> failure_facts_arg(
    const CommandCall& call) {
  // A missing argument is a success holding nothing, kept apart from one that is present but
  // malformed, which is an error.
  const auto value = KOVRA_TRY(call.optional_arg<core::Json>("failureFacts"));
  if (!value) return std::nullopt;
  auto facts = runtime::runs::read_failure_facts(*value);
  if (!facts) {
    return std::unexpected(InvalidArgs{
        "invalid args `failureFacts` for command `check_runtime_requirements`: " + facts.error()});
  }
  return std::optional(std::move(*facts));
}

}  // namespace

std::expected<core::Json, RunsFailure> check_runtime_requirements(const RequirementCheckStates& states,
                                                                  const RequirementQuestion& question) {
  if (question.failure_facts) KOVRA_TRY_VOID(runtime::runs::check_failure_facts(*question.failure_facts));
  // The guard needs a name: it keeps the slot until the function returns, past the last comparison
  // of the files.
  const ActivityGuard activity = KOVRA_TRY(begin_activity(states.activity, kActivityCheckTools));
  const runtime::ProjectSpace project = KOVRA_TRY(copy_open_project(states.projects, question.project_id));
  // Used twice: the request is built from it, and its manifest is the state the files are compared
  // with after the answer.
  const runtime::runs::RequirementScan described = KOVRA_TRY(describe_project_on_pool(states.pool, project));

  // The same id goes into the body and to prepare_runtime_request, which checks the answer against
  // the request.
  const std::string run_id = core::new_uuid_v4();
  core::Json body = runtime_request_body(
      {question.project_id, run_id, question.action, question.args, question.has_input, question.pipeline},
      described);
  // runtime_request_body is not told that this is only a check, so the mark must be added before
  // the request is sent.
  body["check_only"] = true;
  if (question.failure_facts)
    body["failure_facts"] = runtime::runs::failure_facts_to_value(*question.failure_facts);

  core::Json record = KOVRA_TRY(prepare_runtime_request(states.api, run_id, body));
  // The answer speaks of the files as they were sent; a save meanwhile makes it stale.
  if (auto unchanged =
          ensure_project_unchanged(project, described.catalogue.manifest, kToolsProjectChangedDuringCheck);
      !unchanged)
    return std::unexpected(refused_after_answer(std::move(unchanged.error())));
  return record;
}

void register_requirement_check_command(Dispatcher& dispatcher) {
  dispatcher.add("check_runtime_requirements", [](CommandCall& call) -> CommandResult {
    RequirementQuestion question;
    question.project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    // action_argument reports its error as plain text, so it is wrapped in InvalidArgs by hand
    // here.
    auto action = runtime::runs::action_argument(call.raw_args(), "check_runtime_requirements");
    if (!action) return std::unexpected(CommandError(InvalidArgs{std::move(action.error())}));
    question.action = *action;
    question.args = KOVRA_TRY(call.arg<std::vector<std::string>>("args"));
    question.has_input = KOVRA_TRY(call.arg<bool>("hasInput"));
    question.failure_facts = KOVRA_TRY(failure_facts_arg(call));
    question.pipeline = KOVRA_TRY(call.optional_arg<bool>("pipeline")).value_or(false);

    AppStates& states = call.states();
    // The pool is not named, so it falls back to core::task_pool().
    auto record = check_runtime_requirements({*states.projects, states.api, states.activity}, question);
    // RunsFailure holds one of several failure types; the generic lambda moves whichever it is
    // into a CommandError.
    if (!record)
      return std::unexpected(std::visit([](auto&& failure) { return CommandError(std::move(failure)); },
                                        std::move(record.error())));
    return core::to_ordered(*record);
  });
}

}  // namespace kovra::app
