// The end of a streamed turn: its stream outcome becomes the command's result. A failed stream keeps
// the streamed preview as a retained draft and records the turn's usage in the error's body. A
// successful one waits for a program the service had stopped, drops every member only the desktop
// may set, keeps a rejected or partial draft, and on the chat route checks the service's finalization
// ticket and the result permission against the project, stores the proposal the result carries in
// Plans (desktop_proposal_id, or the refusal as desktop_plan_error) and records the turn in the
// project's memory before the page sees the result.
#pragma once
#include <array>
#include <expected>
#include <string_view>

#include "app/chat/stream/reading/stream_race.hpp"
#include "app/chat/stream/stream_turn.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

// Members of a streamed result that only the desktop writes; the service's copies are dropped.
inline constexpr std::array<std::string_view, 11> kDesktopOwnedKeys = {"desktop_proposal_id",
                                                                       "desktop_plan_error",
                                                                       "desktop_memory",
                                                                       "desktop_syntax_repair_id",
                                                                       "desktop_draft_storage",
                                                                       "desktop_retained_draft",
                                                                       "desktop_creation_draft_storage",
                                                                       "desktop_health",
                                                                       "desktop_repair_attempted",
                                                                       "desktop_repair_usage",
                                                                       "desktop_repair_error"};

// The failed stream's error, with the preview retained and the usage recorded in its body.
core::ApiError finish_failed_stream(StreamTurn& turn, core::ApiError error);

// The successful stream's result with the desktop's members, or the cancellation error when the
// request was cancelled meanwhile.
std::expected<StreamReply, core::ApiError> finish_stream(StreamTurn& turn, api::StreamResult streamed);

}  // namespace kovra::app
