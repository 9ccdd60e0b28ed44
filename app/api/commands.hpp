// Wiring the connection into the application: the Api state built in the setup step, and the
// connection and key commands.
#pragma once
#include <expected>
#include <string>

namespace kovra::app {

struct AppStates;
class Dispatcher;

// Builds the Api state in the setup step: from "connection.json" in the user's config folder, or
// for the self-test fixture origin. A state that cannot be built stops start-up with
// "API initialization failed".
std::expected<void, std::string> setup_api_state(AppStates& states);

void register_api_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
