// The plans commands: `prepare_mutation_plan` (Part 6.105), `apply_mutation_plan` (Part 6.107) and
// `check_saved_project` (Part 6.110).
#pragma once

namespace kovra::app {

class Dispatcher;

void register_plan_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
