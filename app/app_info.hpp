// The `app_info` command: what the page learns of the program at start-up (its self-test mode, the
// product's name, version and host). It reads only the self-test settings, so it sits below the
// assembly that registers it and the entry that starts it.
#pragma once
#include "app/states.hpp"
#include "core/json.hpp"

namespace kovra::app {

class Dispatcher;

// The reply of `app_info`: ten keys in their fixed order.
core::OrderedJson app_info(const Smoke& smoke);

void register_entry_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
