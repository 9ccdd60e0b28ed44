// The service's finalization ticket of a chat result: checked against the request it answers and
// turned into a timed result permission in the request's context; every later step that prepares or
// writes files for that answer checks the permission against a fresh scan of the project. The ticket
// is always taken out of the result, valid or not, so it never reaches the page.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::int64_t kFinalizationWindowMaxMs = 600'000;
inline constexpr std::string_view kResultGrantExpiredOrIncomplete = "สิทธิ์ผลลัพธ์จาก Server หมดอายุหรือไม่ครบ";
inline constexpr std::string_view kResultGrantMismatch = "สิทธิ์ผลลัพธ์จาก Server ไม่ตรงคำขอหรือไฟล์เดิม";
inline constexpr std::string_view kResultIncomplete = "ผลลัพธ์ไม่ครบ";
inline constexpr std::string_view kResultPermissionExpired = "สิทธิ์ผลลัพธ์จาก Kovra หมดอายุ ยังไม่เขียนไฟล์";
inline constexpr std::string_view kResultFilesChanged = "ไฟล์หรือรายชื่อไฟล์เปลี่ยนจากคำขอเดิม สิทธิ์ผลลัพธ์นี้ใช้ไม่ได้";

// Milliseconds of the finalization window spent on the desktop's side: `local_ms` after the stream,
// plus the stream time the service's trace does not account for. Saturates.
std::uint64_t finalization_allowance(std::uint64_t local_ms, std::uint64_t stream_total_ms,
                                     const core::Json& result);

// `spent`: milliseconds of the ticket's window already used up on the desktop's side.
std::expected<void, core::ApiError> check_desktop_finalization(
    SourceContext& context, const core::Json& body, core::Json& result, std::uint64_t spent,
    const core::Clock& clock = core::system_clock());

std::expected<void, core::ApiError> check_result_permission(const SourceContext& context, Projects& projects,
                                                            std::string_view origin, const core::Json& body,
                                                            const core::Clock& clock = core::system_clock());

// The manifest text a ticket's manifest_hash covers: the source guards as compact JSON with the
// members content_hash and path in that order.
std::string manifest_text(const SourceContext& context);

}  // namespace kovra::app
