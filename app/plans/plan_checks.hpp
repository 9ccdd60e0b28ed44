// The two checks that bind what the service sends to what the user confirmed, before the
// desktop keeps or shows anything that could change the project. Plain functions over JSON values
// and a copy of the proposal: no file, no network. Every refusal is "APPLY_PLAN_INVALID", outcome
// "not_sent", no status, no body.
//
// How to call them:
//   // end of a chat turn (request body and final result as JSON):
//   auto id = check_plan_intent(plans, std::move(context), body, result);
//   //   id: error -> report it; *id empty (nullopt) -> the result carries no proposal; else the id.
//   // after the apply-plan exchange (prepare, apply, repair round):
//   PlanRef plan = KOVRA_TRY(check_apply_engine_plan(proposal_copy, proposal_id, answer, originals));
//   //   plan.plan_id is "" and plan.writable false: store_prepared_plan gives both.
// `originals` are the {"uri","content"} objects request_apply_plan sent (empty for a create plan).
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/sources/sources.hpp"
#include "app/plans/cache/plans.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kApplyEngineAuthority = "SERVER_APPLY_ENGINE";
inline constexpr std::string_view kCreateApproved = "CREATE_PROJECT_APPROVED";
inline constexpr std::string_view kModifyApproved = "MODIFY_PROJECT_APPROVED";

inline constexpr std::string_view kNoMutationRight = "ไม่มีสิทธิ์ mutation ที่ Kovra ยืนยัน";
inline constexpr std::string_view kIntentHashInvalid = "Intent hash ไม่ถูกต้อง";
inline constexpr std::string_view kProposalTooLarge = "ข้อเสนอเกินสัญญาแผน";
inline constexpr std::string_view kPlanBindingMismatch = "แผนไม่ตรงกับผลสำเร็จและสิทธิ์ของ Kovra";
inline constexpr std::string_view kPlanFileCount = "จำนวนไฟล์ในแผนไม่ถูกต้อง";
inline constexpr std::string_view kPlanContentInvalid = "สัญญาเนื้อหาไฟล์จาก Kovra ไม่ครบหรือไฟล์ว่างไม่รองรับ";
// Followed by the file and the rule that refused it (runtime::path_refusal_detail).
inline constexpr std::string_view kPlanPathUnsafe = "เส้นทางไฟล์ไม่ปลอดภัยหรือนามสกุลยังไม่รองรับในแผน";
inline constexpr std::string_view kPlanPathDuplicate = "เส้นทางไฟล์ซ้ำในแผน";
inline constexpr std::string_view kPlanContentNul = "เนื้อหาไฟล์มี NUL ที่ไม่รองรับ";
inline constexpr std::string_view kPlanHashMismatch = "hash เนื้อหาไม่ตรงกับแผน";
inline constexpr std::string_view kPlanTooLarge = "แผนเกินสัญญา 1,500,000 bytes ไม่มีเนื้อหาถูกตัด";
inline constexpr std::string_view kPlanFileNotSent = "แผนเลือกไฟล์ที่ Kovra ไม่ได้รับ source";
inline constexpr std::string_view kPlanOriginalMismatch = "ต้นฉบับไม่ตรงกับแผนหรือไฟล์ไม่มีการเปลี่ยนแปลง";
inline constexpr std::string_view kPlanFileFolderConflict = "ไฟล์กับโฟลเดอร์ในแผนขัดกัน";
inline constexpr std::string_view kPlanManifestMismatch = "Manifest hash ไม่ตรงกับแผน";

inline constexpr std::size_t kMaxPlanBytes = 1'500'000;

// The member's text when it is a non-empty text; otherwise "สัญญาแผนจาก Kovra ไม่ครบ".
std::expected<std::string, core::ApiError> required_plan_text(const core::Json& object,
                                                              std::string_view name);

// The first object whose "uri" is a text equal to `uri` byte for byte, or null.
const core::Json* find_by_uri(const std::vector<core::Json>& objects, std::string_view uri);

// True when the proposal's confirmed intent has action "CREATE_NEW" (a create plan).
bool is_create_intent(const core::Json& confirmed_intent);

// The manifest of a plan: one line per file in plan order, "path:content_hash" (create) or
// "path:original_hash:content_hash" (modify), joined by "\n", no line feed after the last.
// manifest_hash is sha256_label of it. Shared with the fixture service's plan builder.
std::string plan_manifest(const std::vector<PlanFile>& files, bool create);

// Decides whether a chat turn's final result carries a proposal and stores it. No proposal (nullopt,
// context dropped, Plans untouched) when confirmed_intent.requires_mutation is not true, the action is
// not CREATE_NEW/MODIFY_BEHAVIOR, a MODIFY_BEHAVIOR scope is not "PROJECT", the result's server_error
// is not null or its issue_id is not a text. Then the intent (schema_version integer 2, status
// CONFIRMED, intent_class CONTINUE/COMMAND, execution_binding, 64-hex raw_intent_hash) and the sizes
// are checked and the proposal is stored with store_new_proposal; the new proposal id is returned.
std::expected<std::optional<std::string>, core::ApiError> check_plan_intent(Plans& plans,
                                                                            SourceContext context,
                                                                            const core::Json& body,
                                                                            const core::Json& result);

// Checks the service's apply plan against the proposal copy and the originals that were sent (binding
// first, then each file, then the plan as a whole, so a reply names the first fault), and returns it
// as a PlanRef with an empty plan id, writable false, files in plan order and the plan's retention
// (absent: null).
std::expected<PlanRef, core::ApiError> check_apply_engine_plan(const Proposal& proposal,
                                                               std::string_view proposal_id,
                                                               const core::Json& plan,
                                                               const std::vector<core::Json>& originals);

}  // namespace kovra::app
