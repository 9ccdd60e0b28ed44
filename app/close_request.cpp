#include "app/close_request.hpp"

#include "app/runs/registry.hpp"
#include "app/shutdown.hpp"
#include "app/states.hpp"

namespace kovra::app {

std::string exit_question_text(bool run_active) {
  return std::string(kExitQuestionPage) +
         std::string(run_active ? kExitQuestionRunGoing : kExitQuestionNoRun) +
         std::string(kExitQuestionDrafts);
}

CloseRequests::CloseRequests(AppStates& states, CloseWindow window, core::TaskPool& pool)
    : states_(states), window_(std::move(window)), pool_(pool) {}

void CloseRequests::requested() {
  if (native_busy_.load()) return;
  window_.offer_to_page([this](bool heard) {
    if (!heard) ask_natively();
  });
}

void CloseRequests::ask_natively() {
  if (native_busy_.exchange(true)) return;
  // Told as the question opens; a registry that cannot be read says nothing of a run.
  bool run_active = false;
  if (states_.runs) {
    const auto idle = runs_idle(*states_.runs);
    run_active = idle.has_value() && !*idle;
  }
  window_.ask(exit_question_text(run_active), [this](bool yes) {
    if (!yes) {
      native_busy_ = false;
      return;
    }
    // The exit waits up to 30 seconds for work to stop: never on the window's thread.
    pool_.post([this] { exit_in_order(); });
  });
}

void CloseRequests::exit_in_order() {
  auto steps = exit_steps(states_);
  auto guard = run_exit_procedure(steps, states_.activity);
  if (guard) {
    // As confirm_app_exit: the flags stay set, so nothing new starts while the process ends.
    window_.exit(0);
    return;
  }
  window_.tell_failure(guard.error());
  native_busy_ = false;
}

}  // namespace kovra::app
