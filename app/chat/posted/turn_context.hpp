// The project and memory context of a posted request. An intent request that names an open project
// first asks the service which of the project's memory routes apply ("/v1/desktop/context/prepare"),
// and carries the input turn, the local session, a fresh hand-off and the previous input; every posted
// request with a source context then carries its source guards and selected routes, once the
// project, session and 300-second permission are checked again.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/chat/posted/posted_turn.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

inline constexpr std::string_view kProjectIdIncomplete = "Project ID ไม่ครบ";
inline constexpr std::string_view kPreviousInputIncomplete = "Server previous-input descriptor ไม่ครบ";
inline constexpr long long kHandoffSeconds = 240;

// The hand-off text of the project's pending rollover, when it is younger than 240 whole seconds, made
// for this session and for exactly these files; nothing otherwise. The entry stays in the map.
std::expected<std::optional<std::string>, core::ApiError> pending_handoff_context(
    Api& api, const std::string& project_id, const core::Json& session_id, const core::Json& current_files,
    core::Instant now);

// Runs for the two intent routes when the Api state knows the local store root and the context has a
// project binding; otherwise does nothing.
std::expected<void, core::ApiError> prepare_turn_context(PostedTurn& turn);

// "source_ready" after an announced scan, the project/session and age checks, then "current_files"
// and "context_routes".
std::expected<void, core::ApiError> complete_source_context(PostedTurn& turn);

}  // namespace kovra::app
