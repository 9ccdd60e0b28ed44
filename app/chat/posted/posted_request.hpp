// The body of `api_post`: one JSON request of the page to the service and one answer, with what only
// the native side may add around it (source context, memory context, attachments, web catalogue),
// its own preparatory requests, the checks of the service's answer before the page sees it, and the
// progress stages on the command's channel. The request's table entry lives exactly as long as this
// runs, so it can be cancelled at every wait.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/chat/posted/posted_turn.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

inline constexpr std::string_view kAttachmentActivity = "เตรียมข้อมูลไฟล์แนบ";

struct PostedReply {
  core::Json body;
  std::uint64_t total_ms = 0;
};

std::expected<PostedReply, core::ApiError> api_post(const PostedStates& states, std::string_view request_id,
                                                    std::string_view route, const core::Json& body,
                                                    const platform::shell::Channel& channel);

}  // namespace kovra::app
