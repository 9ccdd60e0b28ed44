// The chat commands: `api_post`, `api_stream`, `cancel_api_request` and `rollover_session` (which no
// screen calls).
#pragma once

namespace kovra::app {

class Dispatcher;

void register_chat_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
