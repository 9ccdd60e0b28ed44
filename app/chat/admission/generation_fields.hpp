// The members only the native side adds to a request body before it is sent: the provider and
// model of the generation profile, the provider key, and for the streamed work request the client
// request id, the effort and the code-web version; an automatic-effort work request needs the
// service's authority. The keys come back beside the body; the caller wipes the body's key members
// once it has been sent.
#pragma once
#include <expected>
#include <string_view>

#include "api/keys.hpp"
#include "app/chat/admission/admission.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kConfirmQuestionRoute = "/v1/intent/confirm-question-command";
inline constexpr std::string_view kAnalyzeRoute = "/v1/intent/analyze-ai";
inline constexpr std::string_view kEffortModeInvalid = "Effort mode ต้องเป็น manual หรือ auto";
inline constexpr std::string_view kAutoEffortNotAuthorised =
    "Kovra ยังไม่ออกสิทธิ์ Auto-Effort — ยังไม่เรียก AI ขั้นทำงาน";

struct OutgoingRequest {
  core::Json body;
  api::RequestKeys keys;
};

// `native_tools`: the tool definitions offered on an intent analysis with "web_enabled" true.
std::expected<OutgoingRequest, core::ApiError> add_generation_fields(const RequestAdmission& admission,
                                                                     std::string_view route, core::Json body,
                                                                     const core::Json& native_tools);

}  // namespace kovra::app
