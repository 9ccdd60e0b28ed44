#include "app/shutdown.hpp"

#include <thread>

#include "app/api/api.hpp"
#include "app/dispatcher.hpp"
#include "app/runs/registry.hpp"
#include "app/runs/runtime.hpp"
#include "app/states.hpp"
#include "platform/process/tree.hpp"

namespace kovra::app {

std::vector<ExitStep> exit_steps(AppStates& states) {
  std::vector<ExitStep> steps;
  // The server client's state goes first, the run registry's second: asking the active run to stop
  // and keeping new runs out.
  if (std::shared_ptr<Api> api = states.api) {
    steps.push_back(ExitStep{"Api", [api] { return begin_app_exit(*api); },
                             [api] { return api_is_idle(*api); }, [api] { cancel_app_exit(*api); }});
  }
  if (std::shared_ptr<Runs> runs = states.runs) {
    steps.push_back(ExitStep{"Runs", [runs] { return block_runs_for_exit(*runs); },
                             [runs] { return runs_idle(*runs); }, [runs] { reopen_runs(*runs); }});
  }
  return steps;
}

void end_runs_at_exit() { platform::process::stop_all_trees(); }

void reopen_all(std::vector<ExitStep>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) it->reopen();
}

std::expected<ActivityGuard, std::string> run_exit_procedure(std::vector<ExitStep>& steps,
                                                             const std::shared_ptr<Activity>& activity,
                                                             const ExitTiming& timing) {
  // Undo the flags of steps [0, count) in reverse order.
  auto undo = [&](std::size_t count, std::string text) -> std::expected<ActivityGuard, std::string> {
    for (std::size_t i = count; i-- > 0;) steps[i].reopen();
    return std::unexpected(std::move(text));
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto begun = steps[i].begin();
    if (!begun) {
      // The first step failing means another exit owns the flags (or the state is unusable):
      // nothing was set here, so nothing is cleared. A later step failing clears its own flag too.
      if (i == 0) return std::unexpected(std::move(begun).error());
      return undo(i + 1, std::move(begun).error());
    }
  }
  const auto deadline = timing.clock.now() + timing.limit;
  for (;;) {
    bool idle = true;
    for (auto& step : steps) {
      auto result = step.idle();
      if (!result) return undo(steps.size(), std::move(result).error());
      if (!*result) {
        idle = false;
        break;
      }
    }
    if (idle) {
      if (auto guard = begin_activity(activity, kActivityCloseApp)) return *guard;
    }
    // The checks above always run once more at or after the deadline before giving up.
    if (timing.clock.now() >= deadline) return undo(steps.size(), std::string(kWorkStillRunning));
    if (timing.sleep) {
      timing.sleep(kExitPollStep);
    } else {
      std::this_thread::sleep_for(kExitPollStep);
    }
  }
}

void register_shutdown_commands(Dispatcher& dispatcher) {
  dispatcher.add("prepare_app_exit", [](CommandCall& call) -> CommandResult {
    auto steps = exit_steps(call.states());
    auto guard = run_exit_procedure(steps, call.states().activity);
    if (!guard) return std::unexpected(CommandError(guard.error()));
    // All work had stopped; the application stays open and usable until the page confirms.
    guard = std::unexpected(std::string());  // frees the slot
    reopen_all(steps);
    return core::OrderedJson(nullptr);
  });
  dispatcher.add("confirm_app_exit", [](CommandCall& call) -> CommandResult {
    auto steps = exit_steps(call.states());
    auto guard = run_exit_procedure(steps, call.states().activity);
    if (!guard) return std::unexpected(CommandError(guard.error()));
    // The flags stay set, so no new request or run starts while the process ends.
    call.app().exit(0);
    return core::OrderedJson(nullptr);
  });
}

}  // namespace kovra::app
