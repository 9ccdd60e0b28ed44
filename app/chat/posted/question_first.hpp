// Keeps the source context of a request whose answer pauses the turn: a confirmed intent under its
// execution binding, a question-first pending intent under its receipt, so that the next request of
// the turn continues with exactly this context and only with the intent the service returned. A
// CONTINUE intent needs a continuation receipt bound to the memory session and to the confirmation.
#pragma once
#include <expected>
#include <string_view>

#include "app/chat/sources/sources.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kContinueWithoutAuthority =
    "CONTINUE ยังไม่มี session-bound authority ที่ตรวจรับ กรุณาส่งคำสั่งชัดเจน";
inline constexpr std::string_view kPermissionIncomplete = "Kovra permission ไม่สมบูรณ์";

// Stores the context when the answer's status is "CONFIRMED" or "QUESTION_FIRST_PENDING"; any other
// answer passes and stores nothing. The permission instant is stamped now when the context has none.
std::expected<void, core::ApiError> check_question_first_pending(Sources& sources, SourceContext context,
                                                                 const core::Json& answer);

}  // namespace kovra::app
