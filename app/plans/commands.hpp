// The plans commands: `prepare_mutation_plan`, `apply_mutation_plan` and
// `check_saved_project`.
#pragma once

namespace kovra::app {

class Dispatcher;

void register_plan_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
