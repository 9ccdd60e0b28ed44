/*
 * Registers three named commands and hands each call on to the plan function that does the work. A
 * handler reads its arguments from the call, gathers the parts of AppStates its function takes,
 * and turns the outcome into a CommandResult. KOVRA_TRY leaves the handler with the error when an
 * argument cannot be read, so the plan function is not called with partial input.
 */
#include "app/plans/commands.hpp"

#include <string>
#include <utility>

#include "app/api/api.hpp"
#include "app/dispatcher.hpp"
#include "app/plans/apply_command.hpp"
#include "app/plans/prepare_plan.hpp"
#include "app/plans/saved_project.hpp"
#include "core/result.hpp"

namespace kovra::app {

void register_plan_commands(Dispatcher& dispatcher) {
  dispatcher.add("prepare_mutation_plan", [](CommandCall& call) -> CommandResult {
    AppStates& states = call.states();
    // Comes before the arguments are read, so a call made while no api is set gets this refusal
    // whatever it carries.
    if (!states.api) return std::unexpected(CommandError(invalid_input(std::string(kApiNotReady))));
    const std::string request_id = KOVRA_TRY(call.arg<std::string>("requestId"));
    const std::string proposal_id = KOVRA_TRY(call.arg<std::string>("proposalId"));
    // projects and plans are dereferenced here, so both must be set before this command can run.
    auto reply = prepare_mutation_plan(PrepareStates{states.api, *states.projects, *states.plans}, request_id,
                                       proposal_id);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return std::move(*reply);
  });
  dispatcher.add("apply_mutation_plan", [](CommandCall& call) -> CommandResult {
    const std::string request_id = KOVRA_TRY(call.arg<std::string>("requestId"));
    const std::string plan_id = KOVRA_TRY(call.arg<std::string>("planId"));
    // Read before the plan function is called, so a call whose onEvent cannot be read ends before
    // anything is applied.
    const platform::shell::Channel channel = KOVRA_TRY(call.channel_arg("onEvent"));
    AppStates& states = call.states();
    auto reply = apply_mutation_plan(
        ApplyStates{states.api, states.plans, states.projects, states.runs, states.activity}, request_id,
        plan_id, channel);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return serialize_apply_reply(*reply);
  });
  dispatcher.add("check_saved_project", [](CommandCall& call) -> CommandResult {
    const std::string project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    // Optional: the syntax re-check omits it (or sends null); only a run's check before it sets it.
    const bool preflight = KOVRA_TRY(call.optional_arg<bool>("preflight")).value_or(false);
    AppStates& states = call.states();
    auto record =
        check_saved_project(SavedProjectStates{states.api, *states.projects, *states.runs, states.activity},
                            project_id, preflight);
    if (!record) return std::unexpected(CommandError(std::move(record.error())));
    return core::to_ordered(*record);
  });
}

}  // namespace kovra::app
