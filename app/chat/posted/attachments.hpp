// The attachments of an intent analysis: the page names only its evidence draft; the native side
// binds the draft to the request, sends its evidence, has the service's document reader inspect every
// attached document before the analysis goes out, and accepts an authorising answer only when it
// shows that the service bound the attachments.
#pragma once
#include <expected>
#include <string_view>

#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/posted/posted_turn.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kChatNamespaceIncomplete = "Chat namespace ไม่ครบ";
inline constexpr std::string_view kEvidenceIdInvalid = "Evidence ID ไม่ถูกต้อง";
inline constexpr std::string_view kDocumentReceiptMismatch =
    "Server document receipt ไม่ตรงไฟล์แนบ; ยังไม่เรียก AI";
inline constexpr std::string_view kEvidenceAuthorityMissing =
    "Server ยังไม่รองรับสิทธิ์ไฟล์แนบ ยังไม่ส่งเนื้อหาหรือเรียก AI ขั้นทำงาน";

// Binds the draft named by "evidence_id" (absent or null: nothing) and sets "user_evidence".
std::expected<void, core::ApiError> bind_attachment(PostedTurn& turn);

// Posts the bound documents to "/v1/desktop/documents/inspect" and checks the reader's receipt.
std::expected<void, core::ApiError> inspect_documents(PostedTurn& turn, const OutgoingRequest& outgoing);

// The answer's confirmed (else pending) intent carries a "user_evidence_hash" of the content-hash form.
std::expected<void, core::ApiError> check_attachment_authority(const PostedTurn& turn,
                                                               const core::Json& answer);

}  // namespace kovra::app
