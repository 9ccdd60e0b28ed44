// The "/v1/web/execute" branch of `api_post`: the page asks for the permitted web work of a confirmed
// turn. The native side hands the stored web request draft back to the service (with the receipt of
// cached evidence it asks to reuse), and the service answers with one command: run the built-in web
// search, capture one public page, or hand over evidence directly. After a search or a capture the
// native side reports the result to "/v1/web/capture/complete"; the answer to a search report may ask
// for one capture. The final answer goes through the web evidence cache, which gives the page its
// evidence id and sources. One request makes at most one search and at most one capture; nothing is
// retried.
#pragma once
#include <expected>

#include "app/chat/posted/posted_request.hpp"
#include "app/chat/posted/posted_turn.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kCaptureCompleteRoute = "/v1/web/capture/complete";
inline constexpr std::string_view kProjectIdMissing = "Project ID ไม่ครบ";
inline constexpr std::string_view kWebRequestIdMissing = "Web request ID ไม่ครบ";

// The branch, from the admitted request on; the answer of the evidence supply with the milliseconds
// since `started`.
std::expected<PostedReply, core::ApiError> run_web_execute(PostedTurn& turn, core::Instant started);

}  // namespace kovra::app
