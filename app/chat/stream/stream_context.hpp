// The context only the desktop may add to a streamed turn before anything is read or sent: the
// attachment checks, the web evidence an earlier posted turn captured (taken out of the web cache,
// so it serves one turn), and, on the chat route with a project, the continuation receipt and the
// project's local memory (Short Note, local session, a pending rollover hand-off). Nothing here
// talks to the service.
#pragma once
#include <expected>
#include <string_view>

#include "app/chat/stream/stream_turn.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

inline constexpr std::string_view kContinueNeedsReceipt = "CONTINUE ต้องมี session-bound authority";

// Attachment parts (with a source context) and the web evidence named by "web_evidence_id".
std::expected<void, core::ApiError> add_turn_context(StreamTurn& turn);

// Chat route with a source context: the continuation receipt of a CONTINUE intent, and with a local
// store root the Short Note context, the local session and a matching hand-off.
std::expected<void, core::ApiError> add_memory_context(StreamTurn& turn);

}  // namespace kovra::app
