// The two service records that decide how much of the project a turn may see: the context decision
// (which of the offered memory routes the service selected) and the project access contract of an
// intent analysis ("VERIFY_PROJECT" or "CHAT_ONLY"). Both read only the request and the reply.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kContextDecisionMismatch = "Context decision จาก Server ไม่ตรงคำขอ";
inline constexpr std::string_view kNoSelectedRoutes = "Server ไม่ส่ง selected routes";
inline constexpr std::string_view kDescriptorMismatch = "Server descriptor ไม่ตรง facts ที่ส่ง";
inline constexpr std::string_view kSourceSelectionUnsupported =
    "Server ยังไม่รองรับการร้องขอส่วนโค้ดรุ่นนี้ กรุณาใช้แอปคู่กับ backend v93 — ยังไม่เรียก AI ขั้นทำงาน";
inline constexpr std::string_view kFolderPolicyMissing =
    "Server ยังไม่ส่งสัญญา chat/project scope ที่รองรับ — ยังไม่เรียก AI ขั้นทำงาน";

// A copy of "selected_routes" when every route equals the "hint" of one offered route fact and no
// "route_id" repeats; INVALID_INPUT, outcome "not_sent" otherwise.
std::expected<std::vector<core::Json>, core::ApiError> check_context_decision(
    std::string_view project_id, const std::vector<core::Json>& route_facts, const core::Json& decision);

bool matches_descriptor_hint(const std::vector<core::Json>& route_facts, const core::Json& route);

// The access command; refusals carry outcome "response_received" and the whole reply as body.
std::expected<std::string, core::ApiError> check_project_access(const core::Json& request,
                                                                const core::Json& reply);

}  // namespace kovra::app
