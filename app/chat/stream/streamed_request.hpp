// The frame of `api_stream`: the route gate, the refusal of host-only parts, the source receipt that
// carries the turn's project context (a chat turn uses its receipt up; an answer to a question
// leaves it for the next round), then the streamed turn, whose admission ends before the reply.
#pragma once
#include <expected>
#include <string_view>

#include "app/chat/stream/stream_turn.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

std::expected<StreamReply, core::ApiError> api_stream(const StreamStates& states, std::string_view request_id,
                                                      std::string_view route, const core::Json& body,
                                                      const platform::shell::Channel& channel);

}  // namespace kovra::app
