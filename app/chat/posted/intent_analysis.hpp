// What the native side adds to an intent analysis ("/v1/intent/analyze-ai") and what it checks of the
// answer: the project selection, the web catalogue when web use is on, the code-free source
// catalogue; the web tools version, the web request draft and the service's command to clear a
// project's web cache; and the project access contract, verifying the snapshot when asked.
#pragma once
#include <expected>
#include <string_view>

#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/posted/posted_turn.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kWebToolsUnsupported =
    "Server ยังไม่รองรับ Native Tool Registry รุ่นนี้; ยังไม่เรียก Kovra_web_search";

std::expected<void, core::ApiError> add_analysis_members(PostedTurn& turn);

// Right after the exchange: on a JSON answer the web tools version (web use on) and the web draft;
// on a failed exchange whose body carries a matching "web_cache_command", the scope's web state is
// dropped and the failure returned unchanged.
std::expected<void, core::ApiError> check_analysis_answer(PostedTurn& turn, const OutgoingRequest& outgoing,
                                                          std::expected<core::Json, core::ApiError>& reply);

// The project access decision; "VERIFY_PROJECT" re-checks the folder against the snapshot.
std::expected<void, core::ApiError> check_analysis_project_access(PostedTurn& turn,
                                                                  const OutgoingRequest& outgoing,
                                                                  const core::Json& answer);

}  // namespace kovra::app
