// The checks every step of a chat turn runs before it reads a project file for the service, sends
// project facts or acts on a grant of the service: the page's body carries none of the parts only
// the native side fills, the project, connection and memory session are those the context was made
// under, and the 300-second source permission still holds. Each failure is SOURCE_CONTEXT_INVALID,
// outcome "not_sent". Nothing here reads or writes a project file.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr long long kSourcePermissionSeconds = 300;
inline constexpr std::string_view kProjectOrConnectionChanged = "โปรเจกต์หรือการเชื่อมต่อเปลี่ยนแล้ว กรุณาส่งคำขอใหม่";
inline constexpr std::string_view kSessionChanged = "Session เปลี่ยนแล้ว กรุณาส่งคำขอใหม่";
inline constexpr std::string_view kSourcePermissionExpired = "สิทธิ์จาก Kovra หมดอายุ กรุณาส่งคำขอใหม่";
inline constexpr std::string_view kRepairOfferMismatch =
    "Server repair offer differs from the original request";
inline constexpr std::string_view kOpenProjectBeforeApply = "เปิด Project Space ก่อน Apply";

// Refuses a body (JSON object) that carries a top-level member only the native side fills: source
// lists and images when present, not null and not an empty array; session and memory context when
// present and not null. A body that is not an object passes.
std::expected<void, core::ApiError> check_host_context_parts(const core::Json& body);

// The open Project Space, the body's "project_id", the connection origin and the memory session are
// still those of the context. Holds the Projects lock for the whole check.
std::expected<void, core::ApiError> ensure_same_project_session(const SourceContext& context,
                                                                Projects& projects, std::string_view origin,
                                                                const core::Json& body);

// ensure_same_project_session, then the source permission: valid while fewer than 300 whole seconds
// have passed since it was granted; a context without a grant instant never expires.
std::expected<void, core::ApiError> check_permission_current(const SourceContext& context, Projects& projects,
                                                             std::string_view origin, const core::Json& body,
                                                             const core::Clock& clock = core::system_clock());

// A repair offer's ticket whose time policy is exactly "UNTIL_REVOKED" is checked as belonging to
// this request (no time limit); any other holder goes through check_permission_current.
std::expected<void, core::ApiError> check_ticket_time_policy(const SourceContext& context, Projects& projects,
                                                             std::string_view origin, const core::Json& body,
                                                             const std::optional<core::Json>& holder,
                                                             const core::Clock& clock = core::system_clock());
std::expected<void, core::ApiError> check_repair_offer_ticket(const SourceContext& context,
                                                              Projects& projects, std::string_view origin,
                                                              const core::Json& body,
                                                              const core::Json& holder);

inline constexpr std::string_view kSaveAsNeedsText = "Save As ต้องมีไฟล์ข้อความแนบ";

// The permission check, then the turn's chat evidence written into the body as "images" and
// "user_references"; a Save As turn (confirmed_intent.attachment_output_name a text) sends only its
// first text attachment, and is refused without one.
std::expected<void, core::ApiError> check_attachment_parts(const SourceContext& context, Projects& projects,
                                                           std::string_view origin, core::Json& body,
                                                           const core::Clock& clock = core::system_clock());

// The Project Space the context recorded; every file step of a context takes it from here.
std::expected<runtime::ProjectSpace, core::ApiError> recorded_project_space(const SourceContext& context);

// Whole seconds from then to now; 0 when now is not later.
long long whole_seconds_between(core::Instant then, core::Instant now);

}  // namespace kovra::app
