/*
 * Carries requests about an existing run from the dispatcher to the run registry, and registers
 * the other run modules' commands beside them. Both free functions compare ids under a lock, copy
 * out what they need and work on the copy after the lock is gone. Their failures are plain
 * strings, which the handlers here wrap as `CommandError`; success is answered with JSON null.
 */
#include "app/runs/commands.hpp"

#include "app/dispatcher.hpp"
#include "app/runs/input_picker.hpp"
#include "app/runs/preview_opening.hpp"
#include "app/runs/registry.hpp"
#include "app/runs/requirement_check.hpp"
#include "app/runs/start_runtime.hpp"
#include "app/runs/runtime_ui_decision.hpp"
#include "app/states.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "runtime/runs/program_input.hpp"

namespace kovra::app {

std::expected<void, std::string> reset_runtime_session(Projects& projects, Runs& runs,
                                                       std::string_view project_id) {
  std::string open_id;
  {
    auto space = projects.space.lock();
    if (!space) return std::unexpected(std::string(kProjectUnavailable));
    // No open project and a different open project get the same refusal; the empty case is tested
    // first because the id can't be read without a record.
    if (!**space || (**space)->id != project_id) return std::unexpected(std::string(kSessionProjectChanged));
    open_id = (**space)->id;
  }
  // An open that lands after the lock is released can't redirect the reset: it still goes to the
  // id that was checked. It can still be refused here, as while a run of the project is active.
  return reset_runtime_observations(runs, open_id);
}

std::expected<void, std::string> runtime_input(Runs& runs, std::string_view run_id,
                                               std::string_view project_id,
                                               const std::optional<std::string>& text) {
  if (!core::parses_as_uuid(run_id)) return std::unexpected(std::string(kRunIdNotUuid));
  // The size counts bytes, so multi-byte text reaches the limit with fewer characters. The
  // explicit length 3 keeps the leading NUL in the search set; without it the view would be empty
  // and match nothing.
  if (text && (text->size() > kMaxInputLineBytes ||
               text->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)) {
    return std::unexpected(std::string(kInputNotOneLine));
  }
  std::shared_ptr<runtime::process::StdinSlot> slot;
  {
    auto data = runs.lock();
    if (!data) return std::unexpected(std::string(kRuntimeNotReady));
    const auto& active = (*data)->active;
    // Ids are compared as text, so a braced spelling that parses as a UUID still finds no run.
    if (!active || active->run_id != run_id || active->project_id != project_id || !active->stdin_slot) {
      return std::unexpected(std::string(kNoRunOfProject));
    }
    // Sharing ownership keeps the slot alive if the run leaves the registry before the write is
    // done.
    slot = active->stdin_slot;
  }
  try {
    return runtime::runs::write_program_input(*slot,
                                              text ? std::optional<std::string_view>(*text) : std::nullopt);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kInputInterrupted));
  }
}

void register_run_commands(Dispatcher& dispatcher) {
  register_requirement_check_command(dispatcher);
  register_input_picker_command(dispatcher);
  register_start_runtime(dispatcher);
  register_open_runtime_preview(dispatcher);
  register_runtime_ui_decision(dispatcher);
  dispatcher.add("stop_runtime", [](CommandCall& call) -> CommandResult {
    const std::string run_id = KOVRA_TRY(call.arg<std::string>("runId"));
    auto stopped = stop_runtime(*call.states().runs, run_id);
    if (!stopped) return std::unexpected(CommandError(stopped.error()));
    return core::OrderedJson(nullptr);
  });
  dispatcher.add("runtime_input", [](CommandCall& call) -> CommandResult {
    const std::string run_id = KOVRA_TRY(call.arg<std::string>("runId"));
    const std::string project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    // Leaving "text" out ends the program's input, while an empty string passes the checks as a
    // blank line.
    const std::optional<std::string> text = KOVRA_TRY(call.optional_arg<std::string>("text"));
    auto written = runtime_input(*call.states().runs, run_id, project_id, text);
    if (!written) return std::unexpected(CommandError(written.error()));
    return core::OrderedJson(nullptr);
  });
  dispatcher.add("reset_runtime_session", [](CommandCall& call) -> CommandResult {
    const std::string project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    auto reset = reset_runtime_session(*call.states().projects, *call.states().runs, project_id);
    if (!reset) return std::unexpected(CommandError(reset.error()));
    return core::OrderedJson(nullptr);
  });
}

}  // namespace kovra::app
