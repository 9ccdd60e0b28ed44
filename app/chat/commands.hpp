// The chat commands the page calls: `api_post`, `api_stream` and `cancel_api_request`.
#pragma once

namespace kovra::app {

class Dispatcher;

void register_chat_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
