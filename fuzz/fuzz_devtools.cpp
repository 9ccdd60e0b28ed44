// The capture helper's reader of DevTools messages with any bytes: a message is read or malformed,
// never an unchecked access. Every event and reply reader runs over what the message carries, and a
// response status that is read fits the int range by construction.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/web/devtools_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace devtools = kovra::runtime::web::devtools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = devtools::read_message(text);
  if (!message) return 0;
  for (const kovra::core::Json* value : {&message->params, &message->result}) {
    (void)devtools::read_request_sent(*value);
    (void)devtools::read_loading_ended(*value);
    (void)devtools::read_response_received(*value);
    if (auto paused = devtools::read_request_paused(*value)) (void)paused->response_stage();
    (void)devtools::read_auth_required(*value);
    (void)devtools::read_attached_target(*value);
    (void)devtools::read_targets(*value);
    (void)devtools::read_session_id(*value);
    (void)devtools::read_main_frame_id(*value);
    (void)devtools::read_navigation_error(*value);
    (void)devtools::read_evaluation(*value);
    (void)devtools::read_stream_handle(*value);
    (void)devtools::read_body_piece(*value);
    (void)devtools::read_screenshot(*value);
  }
  return 0;
}
